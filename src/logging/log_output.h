#pragma once

#include <QString>

// The program's one console sink: the application log's console copy and the services' own
// console messages all go through printConsoleLine. Each line is written (plus a line
// break); on a terminal it is flushed at once, into a pipe or a file it goes out with the
// log files' short flush (logflush), so a parent process or a test reading the pipe sees
// every entry within that delay, and all of it at exit. Safe on any thread.
void printConsoleLine(const QString& line);

// While an instance exists, console lines go to standard error instead of standard output.
// The command-line commands hold one while the services they call work, so that standard
// output carries only the command's own result (`printers list --json` stays parseable).
class ConsoleToStderr {
public:
    ConsoleToStderr();
    ~ConsoleToStderr();
    ConsoleToStderr(const ConsoleToStderr&) = delete;
    ConsoleToStderr& operator=(const ConsoleToStderr&) = delete;

private:
    bool m_previous;
};
