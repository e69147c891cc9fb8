#include "logging/log_output.h"

#include "logging/log_flush.h"
#include "logging/log_sanitizer.h"

#include <atomic>
#include <cstdio>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

std::atomic<bool> g_toStderr{false};

bool isTerminal(std::FILE* stream)
{
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

} // namespace

void printConsoleLine(const QString& line)
{
    // The console may be captured too (a service journal): the same masking and length
    // bound as the files.
    QByteArray bytes = logsafe::line(line).toUtf8();
    bytes.append('\n');
    const bool toStderr = g_toStderr;
    std::FILE* stream = toStderr ? stderr : stdout;
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    // A person at a terminal sees each line at once. A pipe or a file (a service journal,
    // a parent process) gets the lines in batches like the log files: a system call per
    // line costs more than the line itself when every request writes a score of them.
    static const bool stdoutTerminal = isTerminal(stdout);
    static const bool stderrTerminal = isTerminal(stderr);
    if (toStderr ? stderrTerminal : stdoutTerminal)
        std::fflush(stream);
    else
        logflush::lineBuffered();
}

ConsoleToStderr::ConsoleToStderr() : m_previous(g_toStderr.exchange(true)) {}

ConsoleToStderr::~ConsoleToStderr()
{
    g_toStderr = m_previous;
}
