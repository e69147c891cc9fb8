// Printer status read-back: a ZPL printer answers "~HS" on its raw connection (or on the
// USB device node) with its host status. Queries are bounded (connect, then one second
// for the answer), shared between every reader, and never run on the print path.
#include "printers/printer_status_service.h"

#include "async/off_loop.h"
#include "catalog/printer_brand_service.h"
#include "logging/app_logger.h"
#include "logging/crash_guard.h"
#include "logging/exception_text.h"
#include "logging/timestamp.h"
#include "platform/usb_printer_io.h"
#include "printers/printer_service.h"
#include "printers/socket_wait.h"
#include "printers/variant_int.h"

#include <QDeadlineTimer>
#include <QPromise>
#include <QRegularExpression>
#include <QTcpSocket>

#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <exception>
#include <memory>

namespace {

const QString kCategory = QStringLiteral("printer_status");

nlohmann::ordered_json orNull(const std::optional<HostStatus>& host, bool HostStatus::*flag)
{
    return host ? nlohmann::ordered_json(*host.*flag) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json orNull(const std::optional<HostStatus>& host, int HostStatus::*count)
{
    return host ? nlohmann::ordered_json(*host.*count) : nlohmann::ordered_json(nullptr);
}

QString describe(const PrinterStatusReading& r)
{
    if (!r.host)
        return QStringLiteral("desconhecido");
    const QStringList words = hoststatus::reasonWords(*r.host);
    return words.isEmpty() ? QStringLiteral("pronta") : words.join(QStringLiteral(", "));
}

// Device path of a USB printer the way the print transport finds it: the stored path, else
// the device of its ids (from the details or the usb://VID:PID address).
std::optional<QString> usbDevicePath(PrinterService& printers, const PrinterDevice& printer)
{
    // The query is written to the node: only to the node of this printer as it is plugged now.
    return printers.resolveUsbDevicePath(printer);
}

// Runs a blocking device exchange on a worker of the blocking pool; the event loop only
// awaits the result.
QFuture<std::optional<QByteArray>> exchangeOffLoop(std::shared_ptr<platform::UsbPrinterIo> io, QString path)
{
    return offloop::runBlocking([io = std::move(io), path = std::move(path)]() -> std::optional<QByteArray> {
        try {
            return io->exchange(path, QByteArray(hoststatus::kQuery), PrinterStatusService::kAnswerWait,
                                [](const QByteArray& received) { return hoststatus::answerComplete(received); });
        } catch (...) {
            return std::nullopt;
        }
    });
}

PrinterStatusService* s_instance = nullptr;

} // namespace

nlohmann::ordered_json PrinterStatusReading::toJson() const
{
    nlohmann::ordered_json doc;
    doc["connected"] = connected;
    doc["paperOut"] = orNull(host, &HostStatus::paperOut);
    doc["paused"] = orNull(host, &HostStatus::paused);
    doc["headOpen"] = orNull(host, &HostStatus::headOpen);
    doc["ribbonOut"] = orNull(host, &HostStatus::ribbonOut);
    doc["bufferFull"] = orNull(host, &HostStatus::bufferFull);
    doc["labelsRemaining"] = orNull(host, &HostStatus::labelsRemaining);
    doc["formatsInBuffer"] = orNull(host, &HostStatus::formatsInBuffer);
    doc["readAt"] = readAt.isValid() ? nlohmann::ordered_json(isoTimestamp(readAt).toStdString()) : nlohmann::ordered_json(nullptr);
    return doc;
}

void PrinterStatusReading::appendKnownMembers(nlohmann::ordered_json& document) const
{
    if (!host)
        return;
    const nlohmann::ordered_json all = toJson();
    for (auto it = all.begin(); it != all.end(); ++it)
        if (it.key() != "connected")
            document[it.key()] = it.value();
}

PrinterStatusService& PrinterStatusService::instance()
{
    if (!s_instance)
        s_instance = new PrinterStatusService();
    return *s_instance;
}

void PrinterStatusService::resetInstance()
{
    // The object stays (queries in flight still refer to it); only what it knows goes.
    PrinterStatusService& s = instance();
    ++s.m_generation;
    s.m_last.reset();
    s.m_inFlight.reset();
    s.m_inFlightFor.clear();
    s.m_lastStartedFor.clear();
    s.m_lastStarted.invalidate();
    s.m_usbSilentSince.clear();
}

bool PrinterStatusService::_speaksZpl(const PrinterDevice& printer)
{
    std::optional<QString> language = printer.effectiveLanguage();
    if (!language) {
        const auto info = PrinterService::instance().brandService().findBrandInfo(
            printer.name, printer.model.isEmpty() ? std::nullopt : std::optional<QString>(printer.model));
        if (info && info->linguagem && !info->linguagem->isEmpty())
            language = info->linguagem;
    }
    return !language || language->toUpper().contains(QLatin1String("ZPL"));
}

QCoro::Task<PrinterStatusReading> PrinterStatusService::query(PrinterDevice printer)
{
    PrinterStatusReading reading;
    reading.address = printer.address;
    try {
        if (printer.address.trimmed().isEmpty()) {
            // Nothing to ask.
        } else if (!_speaksZpl(printer)) {
            // No status query we may send (a PPLA printer has none we can rely on): only
            // whether it is reachable.
            reading.connected = co_await PrinterService::instance().testPrinterConnection(printer);
        } else if (printer.type == PrinterType::usb) {
            reading = co_await _queryUsb(printer);
        } else {
            reading = co_await _queryNetwork(printer);
        }
    } catch (const std::exception& e) {
        AppLogger::w(QStringLiteral("status: erro ao consultar ") + printer.address + QStringLiteral(": ") + exceptionText(e),
                     kCategory);
        reading.host.reset();
    } catch (...) {
        reading.host.reset();
    }
    reading.address = printer.address;
    reading.readAt = QDateTime::currentDateTime();
    AppLogger::d(QStringLiteral("status ") + printer.address + QStringLiteral(": conectada=")
                     + (reading.connected ? QStringLiteral("sim") : QStringLiteral("não")) + QStringLiteral(" estado=")
                     + (reading.skipped ? QStringLiteral("não consultado") : describe(reading)),
                 kCategory);
    co_return reading;
}

QCoro::Task<PrinterStatusReading> PrinterStatusService::_queryNetwork(PrinterDevice printer)
{
    PrinterStatusReading reading;
    const QStringList parts = printer.address.trimmed().split(QLatin1Char(':'));
    const QString host = parts.first().trimmed();
    int port = 9100;
    if (parts.size() >= 2) {
        bool ok = false;
        const int parsed = parts.at(1).trimmed().toInt(&ok);
        if (ok && parsed >= 1 && parsed <= 65535)
            port = parsed;
    }

    QTcpSocket socket;
    const auto connected = co_await printersocket::connect(socket, host, static_cast<quint16>(port), kConnectTimeout);
    if (connected != printersocket::Outcome::done)
        co_return reading;
    reading.connected = true;

    socket.write(hoststatus::kQuery);
    const QDeadlineTimer deadline(kAnswerWait);
    QByteArray answer;
    while (!hoststatus::answerComplete(answer) && socket.state() == QAbstractSocket::ConnectedState) {
        if (socket.bytesAvailable() == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remainingTimeAsDuration());
            if (left.count() <= 0)
                break;
            if (!co_await qCoro(socket).waitForReadyRead(left))
                break;
        }
        answer += socket.readAll();
    }
    answer += socket.readAll();
    socket.abort();
    reading.host = hoststatus::parse(answer);
    if (!reading.host && !answer.isEmpty())
        AppLogger::d(QStringLiteral("status ") + printer.address + QStringLiteral(": resposta ~HS inválida (")
                         + QString::number(answer.size()) + QStringLiteral(" bytes)"),
                     kCategory);
    co_return reading;
}

QCoro::Task<PrinterStatusReading> PrinterStatusService::_queryUsb(PrinterDevice printer)
{
    PrinterStatusReading reading;
    auto& printers = PrinterService::instance();
    // The device is not touched while a job is written to it or during the quiet period
    // after one (the same rule as the connection test).
    const auto cooldown = printers.usbCooldownUntil();
    if (printers.usbPrintInProgress() || (cooldown && printers.now() < *cooldown)) {
        reading.skipped = true;
        reading.connected = printers.lastUsbPresence().value_or(true);
        co_return reading;
    }
    const auto silent = m_usbSilentSince.find(printer.address);
    if (silent != m_usbSilentSince.end() && silent->second.isValid() && silent->second.elapsed() < kUsbSilentBackoff.count()) {
        reading.skipped = true;
        reading.connected = printers.lastUsbPresence().value_or(true);
        co_return reading;
    }

    const std::optional<QString> path = usbDevicePath(printers, printer);
    if (!path)
        co_return reading;

    ++m_usbQueriesInFlight;
    std::optional<QByteArray> answer;
    try {
        auto exchange = exchangeOffLoop(printers.sharedUsbPrinterIo(), *path);
        answer = co_await exchange;
    } catch (...) {
        answer.reset();
    }
    // The service is never deleted (resetInstance keeps the object), so this is safe.
    --m_usbQueriesInFlight;
    emit usbDeviceReleased();

    if (!answer) {
        // The node cannot be read (write-only access, or a platform without a read channel):
        // the status stays unknown; presence comes from the ordinary connection test.
        reading.connected = co_await PrinterService::instance().testPrinterConnection(printer);
        co_return reading;
    }
    reading.connected = true;
    reading.host = hoststatus::parse(*answer);
    if (reading.host)
        m_usbSilentSince.erase(printer.address);
    else
        m_usbSilentSince[printer.address].start();
    co_return reading;
}

bool PrinterStatusService::_isFresh() const
{
    return m_lastStarted.isValid() && m_lastStarted.elapsed() < kMinInterval.count();
}

QFuture<PrinterStatusReading> PrinterStatusService::_startSharedQuery(const PrinterDevice& printer)
{
    auto promise = std::make_shared<QPromise<PrinterStatusReading>>();
    promise->start();
    QFuture<PrinterStatusReading> future = promise->future();
    const quint64 generation = ++m_generation;
    m_inFlight = future;
    m_inFlightFor = printer.address;
    m_lastStartedFor = printer.address;
    m_lastStarted.start();

    struct Run {
        static QCoro::Task<void> go(PrinterStatusService* self, PrinterDevice printer,
                                    std::shared_ptr<QPromise<PrinterStatusReading>> promise, quint64 generation)
        {
            const PrinterStatusReading reading = co_await self->query(printer);
            // A reset or a newer query for another printer since: this reading is nobody's.
            if (generation == self->m_generation) {
                self->m_inFlight.reset();
                self->m_inFlightFor.clear();
                // A skipped reading teaches nothing; the previous one of the same printer stays.
                if (!reading.skipped || !self->m_last || self->m_last->address != reading.address)
                    self->m_last = reading;
            }
            promise->addResult(reading);
            promise->finish();
        }
    };
    CrashGuard::detach(Run::go(this, printer, promise, generation), QStringLiteral("printer_status"));
    return future;
}

QCoro::Task<PrinterStatusReading> PrinterStatusService::current(PrinterDevice printer)
{
    const bool inFlight = m_inFlight && m_inFlightFor == printer.address;
    if (!inFlight && m_last && m_last->address == printer.address && m_lastStartedFor == printer.address && _isFresh()) {
        // A copy: QCoro's co_return moves from whatever it is given, and the shared
        // reading must stay.
        PrinterStatusReading shared = *m_last;
        co_return shared;
    }
    QFuture<PrinterStatusReading> future = inFlight ? *m_inFlight : _startSharedQuery(printer);
    co_return co_await future;
}

void PrinterStatusService::refreshInBackground(const PrinterDevice& printer)
{
    if (m_inFlight && m_inFlightFor == printer.address)
        return;
    if (m_lastStartedFor == printer.address && _isFresh())
        return;
    _startSharedQuery(printer);
}

std::optional<PrinterStatusReading> PrinterStatusService::latest(const PrinterDevice& printer, std::chrono::milliseconds maxAge)
{
    refreshInBackground(printer);
    if (!m_last || m_last->address != printer.address || !m_last->readAt.isValid())
        return std::nullopt;
    if (m_last->readAt.msecsTo(QDateTime::currentDateTime()) > maxAge.count())
        return std::nullopt;
    return m_last;
}

QCoro::Task<void> PrinterStatusService::waitUntilUsbDeviceFree()
{
    // Each query frees the device within kAnswerWait; the bound only guards against a
    // worker that never comes back.
    const QDeadlineTimer deadline(kAnswerWait * 5);
    while (m_usbQueriesInFlight > 0 && !deadline.hasExpired())
        co_await qCoro(this, &PrinterStatusService::usbDeviceReleased, kAnswerWait);
}
