// Files written beside the settings: replaced as a whole, and a failed write (a full disk)
// keeps the old file and says so instead of leaving a short one behind.
#include "settings/file_writing.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Runs `write` in a child process whose files may not grow past `limit` bytes, as on a disk
// that is full: 0 when it reported the failure, 1 when it claimed success.
int exitCodeUnderSizeLimit(rlim_t limit, const std::function<bool()>& write)
{
    const pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN); // the write then fails with EFBIG instead of killing the child
        const rlimit bound{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &bound);
        ::_exit(write() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(FileWriting, ReplacesTheWholeFileAndAFailedWriteKeepsTheOldOne)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("page1.pcx"));
    const QByteArray good(3000, 'g');
    ASSERT_EQ(filewriting::replaceFile(path, good), std::nullopt);
    EXPECT_EQ(contentOf(path), good);

    // Small files are the ones whose bytes wait in a buffer until the file closes.
    for (const qsizetype size : {qsizetype(1500), qsizetype(8000), qsizetype(200000)}) {
        SCOPED_TRACE(size);
        const QByteArray bigger(size, 'n');
        EXPECT_EQ(exitCodeUnderSizeLimit(1024, [&] { return !filewriting::replaceFile(path, bigger).has_value(); }), 0)
            << "a write that did not fit was reported as done";
        EXPECT_EQ(contentOf(path), good);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("page1.pcx")}) << "a temporary file was left";
    }

    // A folder that does not exist: an error, nothing written.
    EXPECT_TRUE(filewriting::replaceFile(dir.filePath(QStringLiteral("nenhuma/page1.pcx")), good).has_value());
}
