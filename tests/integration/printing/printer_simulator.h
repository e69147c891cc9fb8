#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace printingtest {

// The printer simulator (brevindo-printer-sim) as a child process recording jobs to its own
// folder. Port 0 lets it pick a free port.
class PrinterSimulator {
public:
    PrinterSimulator() = default;
    ~PrinterSimulator();
    PrinterSimulator(const PrinterSimulator&) = delete;
    PrinterSimulator& operator=(const PrinterSimulator&) = delete;

    // mode: accept, hang, close-early, refuse. Waits for the ready line.
    bool start(const QString& mode = QStringLiteral("accept"), quint16 port = 0, const QStringList& extra = {});
    void stop();
    quint16 port() const { return m_port; }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    // Recorded jobs in arrival order.
    QList<QByteArray> jobs() const;
    // Waits (running no event loop of the caller) until `count` jobs are recorded.
    bool waitForJobs(int count, int timeoutMs = 10000) const;
    QString output() const { return m_output; }
    // Host status the simulator answers from now on: a comma-separated list of paper-out,
    // paused, head-open, ribbon-out, buffer-full, silent (empty: all clear). Written to the
    // control file the simulator reads at every "~HS".
    bool setStatus(const QString& flags) const;
    // "~HS" queries the simulator received so far (answered or not).
    int statusQueries() const;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_output;
};

// A PNG of the given size with some black shapes on white.
QByteArray makeLabelPng(int width = 799, int height = 400);
// A one-page PDF (100 x 50 mm) with a black bar and some text.
QByteArray makeLabelPdf();
// multipart/form-data body with one file part; returns {content type, body}.
std::pair<QByteArray, QByteArray> multipartFile(const QByteArray& field, const QByteArray& fileName, const QByteArray& contentType,
                                                const QByteArray& data);

} // namespace printingtest
