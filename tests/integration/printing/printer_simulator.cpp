/*
 * Runs the simulator executable as a child process with a fresh temporary folder, then reads back
 * what it recorded there: one job-*.bin file per job, a log of status queries, and a control file
 * the test writes to set the host status. start() must succeed first, because the port, and so
 * address(), comes from the ready line the process prints, which is how port 0 works. Each start()
 * replaces the folder, so jobs and query counts start over. The free functions build test inputs:
 * a PNG, a one-page PDF and a multipart/form-data body.
 */
#include "printer_simulator.h"

#include "support/test_util.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QThread>

#include <cstdio>

namespace printingtest {

PrinterSimulator::~PrinterSimulator()
{
    // Stopping here terminates the child, so a simulator never outlives the test object that
    // started it.
    stop();
}

bool PrinterSimulator::start(const QString& mode, quint16 port, const QStringList& extra)
{
    // Stopping first lets one object be restarted, in another mode or on the same port as the
    // previous run.
    stop();
    // A new temporary directory replaces the old one, which is deleted, so jobs() and
    // statusQueries() only see this run.
    m_dir = std::make_unique<QTemporaryDir>();
    m_process = std::make_unique<QProcess>();
    // With the channels merged, the ready line is found whether the simulator prints it to stdout
    // or stderr.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    QStringList args{QStringLiteral("--port"), QString::number(port), QStringLiteral("--out"), m_dir->path(), QStringLiteral("--mode"), mode};
    args += QStringList{QStringLiteral("--status-file"), m_dir->filePath(QStringLiteral("status-control"))};
    args += extra;
    m_process->start(testutil::binDir() + QStringLiteral("/brevindo-printer-sim"), args);
    if (!m_process->waitForStarted(10000))
        return false;
    static const QRegularExpression ready(QStringLiteral(R"(listening on [\d.]+:(\d+))"));
    QElapsedTimer timer;
    timer.start();
    // Output is added up across reads, because the ready line can arrive in pieces. The loop gives
    // up after 10 s, or at once if the process has exited.
    while (timer.elapsed() < 10000) {
        m_process->waitForReadyRead(100);
        m_output += QString::fromUtf8(m_process->readAll());
        const auto match = ready.match(m_output);
        if (match.hasMatch()) {
            m_port = static_cast<quint16>(match.captured(1).toUInt());
            return true;
        }
        if (m_process->state() == QProcess::NotRunning)
            return false;
    }
    return false;
}

void PrinterSimulator::stop()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        // A polite terminate comes first, then a kill if the process is still running after 5 s.
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    // Output left unread is appended, so output() still shows the process's last lines after it
    // stops.
    if (m_process)
        m_output += QString::fromUtf8(m_process->readAll());
}

QList<QByteArray> PrinterSimulator::jobs() const
{
    QList<QByteArray> out;
    if (!m_dir)
        return out;
    const QDir dir(m_dir->path());
    // Jobs are the job-*.bin files, each read whole and ordered by file name.
    for (const QString& name : dir.entryList({QStringLiteral("job-*.bin")}, QDir::Files, QDir::Name))
        out.append(testutil::readFile(dir.filePath(name)));
    return out;
}

bool PrinterSimulator::setStatus(const QString& flags) const
{
    if (!m_dir)
        return false;
    // Replaced in one step, so the simulator never reads a half-written file.
    const QString path = m_dir->filePath(QStringLiteral("status-control"));
    // The flags go to a .part file first and are then renamed over the control file. The call
    // returns false if the write is short or the rename fails.
    QFile f(path + QStringLiteral(".part"));
    if (!f.open(QIODevice::WriteOnly) || f.write(flags.toUtf8()) != flags.toUtf8().size())
        return false;
    f.close();
    return std::rename(QFile::encodeName(path + QStringLiteral(".part")).constData(), QFile::encodeName(path).constData()) == 0;
}

int PrinterSimulator::statusQueries() const
{
    if (!m_dir)
        return 0;
    // Each received query is one newline-terminated line in the log, so the count of '\n' is the
    // count of queries.
    return static_cast<int>(testutil::readFile(m_dir->filePath(QStringLiteral("status-queries.log"))).count('\n'));
}

bool PrinterSimulator::waitForJobs(int count, int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    // The directory is re-read about every 20 ms until enough files exist. One last check runs
    // after the timeout.
    while (timer.elapsed() < timeoutMs) {
        if (jobs().size() >= count)
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return jobs().size() >= count;
}

// The image is black shapes on white: a rectangle, an ellipse and a row of bars.
QByteArray makeLabelPng(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawRect(20, 20, width / 3, height / 4);
    painter.drawEllipse(QPoint(width * 2 / 3, height / 2), width / 6, height / 5);
    for (int x = 40; x < width - 40; x += 12)
        painter.drawRect(x, height - 90, (x / 12) % 3 + 2, 60); // a barcode-like row of bars
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

QByteArray makeLabelPdf()
{
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    // The page is 100 x 50 mm at 203 dpi. Painter units are device dots, so the 300-dot bar is
    // about 37.5 mm wide.
    writer.setPageSize(QPageSize(QSizeF(100, 50), QPageSize::Millimeter));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setResolution(203);
    QPainter painter(&writer);
    painter.fillRect(QRect(40, 40, 300, 80), Qt::black);
    painter.setFont(QFont(QStringLiteral("Sans"), 14));
    painter.drawText(QPoint(40, 250), QStringLiteral("Etiqueta 001"));
    painter.end();
    return pdf;
}

std::pair<QByteArray, QByteArray> multipartFile(const QByteArray& field, const QByteArray& fileName, const QByteArray& contentType,
                                                const QByteArray& data)
{
    // The body is only well formed if this boundary text never occurs inside data.
    const QByteArray boundary = "----brevindo-test-7d1f3a";
    QByteArray body;
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + field + "\"; filename=\"" + fileName + "\"\r\n";
    body += "Content-Type: " + contentType + "\r\n\r\n";
    body += data;
    body += "\r\n--" + boundary + "--\r\n";
    // The first element is the Content-Type header value that carries the boundary, and the second
    // is the body.
    return {"multipart/form-data; boundary=" + boundary, body};
}

} // namespace printingtest
