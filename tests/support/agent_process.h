#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace testutil {

// A real `brevindo` child process with its own support folder (APPDATA). Output is
// collected; the process is terminated (SIGTERM, then killed) when the object goes away.
class AgentProcess {
public:
    explicit AgentProcess(const QString& appData = {});
    ~AgentProcess();

    QString appData() const { return m_appData; }
    // Runs this program instead of the build's brevindo (a copy of it, say).
    void setProgram(const QString& program) { m_program = program; }
    bool start(const QStringList& args);
    // Waits until GET /health on 127.0.0.1:port answers 200.
    bool waitForHealth(quint16 port, int timeoutMs = 30000);
    // Waits until the collected standard output contains `text`.
    bool waitForOutput(const QString& text, int timeoutMs = 30000);
    // SIGTERM and wait; returns the exit code (-1 when it had to be killed).
    int terminate(int timeoutMs = 15000);
    QString output();
    QProcess& process() { return *m_process; }

private:
    std::unique_ptr<QTemporaryDir> m_ownDir;
    QString m_appData;
    QString m_program;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
};

// Runs `brevindo args...` to completion with APPDATA set; returns exit code, stdout, stderr.
struct CommandResult {
    int exitCode = -1;
    QString out;
    QString err;
};
CommandResult runBrevindo(const QStringList& args, const QString& appData, int timeoutMs = 60000);

} // namespace testutil
