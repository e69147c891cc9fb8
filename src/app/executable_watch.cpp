#include "app/executable_watch.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

ExecutableWatch::ExecutableWatch(std::function<bool()> isIdle, std::chrono::milliseconds interval, QObject* parent)
    : QObject(parent), m_isIdle(std::move(isIdle))
{
    m_timer.setInterval(interval);
    connect(&m_timer, &QTimer::timeout, this, &ExecutableWatch::poll);
}

std::chrono::milliseconds ExecutableWatch::intervalFromEnvironment(std::chrono::milliseconds fallback)
{
#ifdef BREVINDO_TEST_HOOKS
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("BREVINDO_EXE_WATCH_MS", &ok);
    if (ok && ms > 0)
        return std::chrono::milliseconds(ms);
#endif
    return fallback;
}

bool ExecutableWatch::start()
{
    // /proc/self/exe names the file the process was started from, and stat() through it
    // reaches the image actually running, even once a package manager replaced (renamed
    // over) the file at that path.
    char link[PATH_MAX + 1] = {};
    const ssize_t n = ::readlink("/proc/self/exe", link, PATH_MAX);
    if (n <= 0)
        return false;
    QString path = QFile::decodeName(QByteArray(link, static_cast<int>(n)));
    const QString deleted = QStringLiteral(" (deleted)");
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    struct stat running {};
    if (::stat("/proc/self/exe", &running) != 0)
        return false;
    m_path = path;
    m_device = running.st_dev;
    m_inode = running.st_ino;
    m_timer.start();
    return true;
}

bool ExecutableWatch::watch(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    m_path = path;
    m_device = st.st_dev;
    m_inode = st.st_ino;
    m_timer.start();
    return true;
}

void ExecutableWatch::poll()
{
    if (!m_replaced) {
        struct stat now {};
        // Missing for a moment while the package manager puts the new file in place.
        if (::stat(QFile::encodeName(m_path).constData(), &now) != 0)
            return;
        if (static_cast<quint64>(now.st_dev) == m_device && static_cast<quint64>(now.st_ino) == m_inode)
            return;
        m_replaced = true;
        emit executableReplaced();
    }
    if (!m_asked && (!m_isIdle || m_isIdle())) {
        m_asked = true;
        m_timer.stop();
        emit restartWhenIdle();
    }
}
