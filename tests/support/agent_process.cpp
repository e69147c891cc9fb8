#include "agent_process.h"

#include "http_client.h"
#include "test_util.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QThread>

namespace testutil {

namespace {
QProcessEnvironment agentEnvironment(const QString& appData)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APPDATA"), appData);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}
} // namespace

AgentProcess::AgentProcess(const QString& appData)
{
    if (appData.isEmpty()) {
        m_ownDir = std::make_unique<QTemporaryDir>();
        m_appData = m_ownDir->path();
    } else {
        m_appData = appData;
    }
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setProcessEnvironment(agentEnvironment(m_appData));
}

AgentProcess::~AgentProcess()
{
    if (m_process->state() != QProcess::NotRunning)
        terminate(5000);
}

bool AgentProcess::start(const QStringList& args)
{
    m_process->start(m_program.isEmpty() ? binDir() + QStringLiteral("/brevindo") : m_program, args);
    return m_process->waitForStarted(10000);
}

QString AgentProcess::output()
{
    m_output += m_process->readAll();
    return QString::fromUtf8(m_output);
}

bool AgentProcess::waitForOutput(const QString& text, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (output().contains(text))
            return true;
        if (m_process->state() == QProcess::NotRunning)
            return output().contains(text);
        m_process->waitForReadyRead(100);
    }
    return false;
}

bool AgentProcess::waitForHealth(quint16 port, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (m_process->state() == QProcess::NotRunning)
            return false;
        if (httpRequest(QStringLiteral("127.0.0.1"), port, "GET", "/health", {}, {}, 1000).status == 200)
            return true;
        m_process->waitForReadyRead(100);
        output();
    }
    return false;
}

int AgentProcess::terminate(int timeoutMs)
{
    if (m_process->state() == QProcess::NotRunning)
        return m_process->exitCode();
    m_process->terminate();
    if (m_process->waitForFinished(timeoutMs)) {
        output();
        return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
    }
    m_process->kill();
    m_process->waitForFinished(5000);
    output();
    return -1;
}

CommandResult runBrevindo(const QStringList& args, const QString& appData, int timeoutMs)
{
    QProcess p;
    p.setProcessEnvironment(agentEnvironment(appData));
    p.start(binDir() + QStringLiteral("/brevindo"), args);
    CommandResult r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

} // namespace testutil
