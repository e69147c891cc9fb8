#pragma once

#include <QString>

// Writes one line (plus a line break) to standard output and flushes it at once, so a
// parent process or a test reading the pipe sees every entry as it happens.
void printConsoleLine(const QString& line);
