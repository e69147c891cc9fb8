#pragma once

#include <QString>

// Command output: one line, UTF-8, flushed at once so scripts and pipes see it in order.
namespace cli {
void out(const QString& line);
void err(const QString& line);
} // namespace cli
