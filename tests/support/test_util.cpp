#include "test_util.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

namespace testutil {

QString binDir()
{
    const QByteArray env = qgetenv("BREVINDO_BIN_DIR");
    return env.isEmpty() ? QStringLiteral(BREVINDO_BIN_DIR) : QString::fromUtf8(env);
}

QString sourceDir()
{
    const QByteArray env = qgetenv("BREVINDO_SOURCE_DIR");
    return env.isEmpty() ? QStringLiteral(BREVINDO_SOURCE_DIR) : QString::fromUtf8(env);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

bool pumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents does not wait for events: without a pause this spins a core.
        QThread::msleep(2);
    }
    return true;
}

} // namespace testutil
