// The watch on the program's own file: a new file put in its place (as package managers
// do, by renaming over it) is noticed once, and the restart is asked for only when the
// program is idle. Changes to the same file, or a moment without it, are not an update.
#include "app/executable_watch.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

TEST(ExecutableWatch, ReplacedFileAsksForRestartOnceIdle)
{
    QTemporaryDir dir;
    const QString program = dir.filePath("brevindo");
    ASSERT_TRUE(writeFile(program, "version 1"));
    bool busy = true;
    ExecutableWatch watch([&busy] { return !busy; }, std::chrono::milliseconds(20));
    QSignalSpy replaced(&watch, &ExecutableWatch::executableReplaced);
    QSignalSpy restart(&watch, &ExecutableWatch::restartWhenIdle);
    ASSERT_TRUE(watch.watch(program));

    // The same file rewritten, and the file missing for a moment: nothing.
    ASSERT_TRUE(writeFile(program, "version 1, touched"));
    QTest::qWait(150);
    const QString aside = dir.filePath("aside");
    ASSERT_EQ(std::rename(QFile::encodeName(program).constData(), QFile::encodeName(aside).constData()), 0);
    QTest::qWait(150);
    ASSERT_EQ(std::rename(QFile::encodeName(aside).constData(), QFile::encodeName(program).constData()), 0);
    QTest::qWait(150);
    EXPECT_EQ(replaced.count(), 0);
    EXPECT_FALSE(watch.replaced());

    // A new file renamed over it: noticed, but no restart while busy.
    ASSERT_TRUE(writeFile(program + ".new", "version 2"));
    ASSERT_EQ(std::rename(QFile::encodeName(program + ".new").constData(), QFile::encodeName(program).constData()), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return replaced.count() == 1; }, 5000));
    EXPECT_TRUE(watch.replaced());
    QTest::qWait(150);
    EXPECT_EQ(restart.count(), 0);

    busy = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return restart.count() == 1; }, 5000));
    QTest::qWait(150);
    EXPECT_EQ(replaced.count(), 1);
    EXPECT_EQ(restart.count(), 1);
}

TEST(ExecutableWatch, FollowsTheRunningProgram)
{
    ExecutableWatch watch({}, std::chrono::milliseconds(20));
    ASSERT_TRUE(watch.start());
    EXPECT_TRUE(QFile::exists(watch.path()));
    EXPECT_TRUE(watch.path().endsWith("/test_executable_watch")) << watch.path().toStdString();
    QTest::qWait(100);
    EXPECT_FALSE(watch.replaced());
}

} // namespace
