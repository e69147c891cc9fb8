#include "logging/log_output.h"

#include "logging/log_sanitizer.h"

#include <atomic>
#include <cstdio>

namespace {

std::atomic<bool> g_toStderr{false};

} // namespace

void printConsoleLine(const QString& line)
{
    // The console may be captured too (a service journal): the same masking and length
    // bound as the files.
    QByteArray bytes = logsafe::line(line).toUtf8();
    bytes.append('\n');
    std::FILE* stream = g_toStderr ? stderr : stdout;
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

ConsoleToStderr::ConsoleToStderr() : m_previous(g_toStderr.exchange(true)) {}

ConsoleToStderr::~ConsoleToStderr()
{
    g_toStderr = m_previous;
}
