// Print transport: the finished job goes to the default printer unchanged, over one raw TCP
// connection or one direct write to the USB device.
#include "printers/printer_service.h"

#include "async/off_loop.h"
#include "journal/job_journal.h"
#include "printers/variant_int.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "logging/log_output.h"
#include "platform/usb_printer_io.h"
#include "printers/printer_status_service.h"
#include "printers/socket_wait.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTcpSocket>

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace {

const QString kCategory = QStringLiteral("printer_service");
constexpr std::chrono::milliseconds kPrintConnectTimeout{5000};

// Time a network print may take as a whole: a few seconds plus the job at the slowest rate
// a working printer takes data.
std::chrono::milliseconds transportDeadline(qsizetype bytes, qint64 minBytesPerSecond)
{
    constexpr qint64 kBaseMs = 10000;
    return std::chrono::milliseconds(kBaseMs + bytes * 1000 / std::max<qint64>(1, minBytesPerSecond));
}

void logAndRecord(const QString& message, const std::optional<QString>& error)
{
    AppLogger::e(message, error, kCategory);
    ErrorLogger::logError(kCategory, error, message);
}

// A failure of the connection itself (connect, write, close), as opposed to anything else.
class SocketFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

QString socketErrorText(const QAbstractSocket& socket, printersocket::Outcome outcome, const char* step)
{
    if (outcome == printersocket::Outcome::timedOut)
        return QString::fromUtf8(step) + QStringLiteral(": tempo esgotado");
    return QString::fromUtf8(step) + QStringLiteral(": ") + socket.errorString();
}

// Marks a direct USB write in progress for as long as it exists.
class UsbWriteMark {
public:
    explicit UsbWriteMark(int& count) : m_count(count) { ++m_count; }
    ~UsbWriteMark() { --m_count; }
    UsbWriteMark(const UsbWriteMark&) = delete;
    UsbWriteMark& operator=(const UsbWriteMark&) = delete;

private:
    int& m_count;
};

// What one direct write did, gathered on the worker and reported on the loop.
struct UsbWriteOutcome {
    bool opened = false;
    int openError = 0;
    bool writeOk = false;
    qint64 written = 0;
    std::optional<QString> writeException;
    std::optional<QString> closeError;
    int lastError = 0; // read after the device was closed
};

// Direct device jobs run one at a time: the device layer keeps the error code of the job in
// progress, and two jobs interleaved on one printer would garble both labels.
std::mutex& deviceJobLock()
{
    static std::mutex lock;
    return lock;
}

// One open, one write of the whole job, one close. Runs on a worker thread.
UsbWriteOutcome writeToDevice(platform::UsbPrinterIo& io, const QByteArray& bytes, const QString& path,
                              std::chrono::milliseconds stallTimeout)
{
    const std::lock_guard lock(deviceJobLock());
    UsbWriteOutcome out;
    const auto handle = io.openForWrite(path);
    if (handle == platform::UsbPrinterIo::invalidHandle) {
        out.openError = io.lastError();
        return out;
    }
    out.opened = true;
    try {
        out.writeOk = io.writeAll(handle, bytes, out.written, stallTimeout);
    } catch (...) {
        out.writeException = exceptionText(std::current_exception());
        out.writeOk = false;
    }
    try {
        if (!io.close(handle))
            out.closeError = QString::number(io.lastError());
    } catch (...) {
        out.closeError = exceptionText(std::current_exception());
    }
    out.lastError = io.lastError();
    return out;
}

} // namespace

QCoro::Task<bool> PrinterService::printData(QByteArray bytes, PrintJobContext context)
{
    // The command-line commands change the store from another process; the next print
    // goes to the printer chosen there.
    std::optional<PrintTarget> target = resolveTarget();
    if (!target) {
        printConsoleLine(QStringLiteral("Nenhuma impressora padrão configurada."));
        co_return false;
    }
    co_return co_await printData(std::move(bytes), std::move(*target), nullptr, std::move(context));
}

QCoro::Task<bool> PrinterService::printData(QByteArray bytes, PrintTarget target, QString* failure, PrintJobContext context)
{
    const PrintOutcome outcome = co_await printTo(std::move(bytes), std::move(target.printer), std::move(context));
    if (!outcome.printed && failure)
        *failure = outcome.error;
    co_return outcome.printed;
}

QCoro::Task<PrintOutcome> PrinterService::printTo(QByteArray bytes, PrinterDevice printer, PrintJobContext context)
{
    PrintOutcome outcome;
    QString failure;
    if (printer.type == PrinterType::usb) {
        // A Linux printer node admits one opener: a status query holding it (for at most
        // its answer wait) would make this open fail.
        co_await PrinterStatusService::instance().waitUntilUsbDeviceFree();
        outcome.printed = co_await _printViaUsb(bytes, printer, &failure);
    } else {
        outcome.printed = co_await _printViaNetwork(bytes, printer, &failure);
    }
    if (!outcome.printed)
        outcome.error = failure.isEmpty() ? QStringLiteral("Falha ao enviar para a impressora") : failure;
    _journal(bytes, printer, context, outcome);
    co_return outcome;
}

void PrinterService::setJobJournal(JobJournal* journal)
{
    m_journal = journal;
}

JobJournal* PrinterService::jobJournal() const
{
    return m_journal.data();
}

void PrinterService::_journal(const QByteArray& bytes, const PrinterDevice& printer, const PrintJobContext& context, PrintOutcome& outcome)
{
    if (!m_journal)
        return;
    try {
        JournalEntry entry;
        entry.printerName = printer.name;
        entry.printerAddress = printer.address;
        entry.printerType = printerTypeText(printer.type);
        entry.printerLanguage = printer.effectiveLanguage().value_or(QString());
        const QString status = outcome.printed ? QStringLiteral("printed") : QStringLiteral("failed");
        if (!context.journalId.isEmpty()) {
            m_journal->settle(context.journalId, status, outcome.error, entry, bytes);
            outcome.journalId = context.journalId;
            return;
        }
        entry.source = context.source;
        entry.route = context.route;
        entry.origin = context.origin;
        entry.reprintOf = context.reprintOf;
        entry.pages = 0; // counted from the bytes
        entry.status = status;
        entry.error = outcome.error;
        entry.data = bytes;
        outcome.journalId = m_journal->record(std::move(entry));
    } catch (...) {
        // The job went out (or failed) whatever the journal does.
        AppLogger::e(QStringLiteral("Falha ao registrar a impressão no histórico"), exceptionText(std::current_exception()), kCategory);
    }
}

QCoro::Task<bool> PrinterService::_printViaNetwork(QByteArray bytes, PrinterDevice printer, QString* failure)
{
    const QString address = printer.address;
    QTcpSocket socket;
    bool opened = false;
    std::optional<QString> socketError;
    std::optional<QString> generalError;
    try {
        const QStringList parts = address.split(QLatin1Char(':'));
        const QString host = parts.first();
        int port = 9100;
        if (parts.size() >= 2) {
            bool ok = false;
            port = parts.at(1).toInt(&ok);
            if (!ok || port < 1 || port > 65535)
                throw std::invalid_argument(("porta inválida no endereço " + address).toStdString());
        }

        using printersocket::Outcome;
        // However slowly a printer takes a job, it gets no more than this: a printer that
        // trickles would otherwise hold the queue behind it for as long as it likes.
        const QDeadlineTimer overall(transportDeadline(bytes.size(), m_networkMinBytesPerSecond));
        const Outcome connected = co_await printersocket::connect(socket, host, static_cast<quint16>(port), kPrintConnectTimeout);
        if (connected != Outcome::done)
            throw SocketFailure(socketErrorText(socket, connected, "conexão").toStdString());
        opened = true;

        // One write of the whole job; the socket hands it to the system as the printer reads.
        if (socket.write(bytes) != bytes.size())
            throw SocketFailure(("escrita: " + socket.errorString()).toStdString());
        const Outcome flushed = co_await printersocket::flush(socket, m_networkStallTimeout, overall);
        if (flushed != Outcome::done)
            throw SocketFailure(socketErrorText(socket, flushed, "escrita").toStdString());
        // A raw port cannot resume a job: a printer that resets before it has every byte
        // lost the job, even when the bytes all left this machine.
        const Outcome finished = co_await printersocket::finish(socket, m_networkStallTimeout, overall);
        if (finished == Outcome::failed)
            throw SocketFailure("a impressora encerrou a conexão antes de receber o trabalho inteiro");
        if (finished != Outcome::done)
            throw SocketFailure("fechamento: tempo esgotado");

        AppLogger::i(QStringLiteral("Impressão de rede realizada com sucesso para ") + address, kCategory);
        co_return true;
    } catch (const SocketFailure& e) {
        socketError = exceptionText(e);
    } catch (const std::exception& e) {
        generalError = exceptionText(e);
    } catch (...) {
        generalError = std::nullopt;
    }

    if (socketError) {
        if (opened || socket.state() != QAbstractSocket::UnconnectedState) {
            try {
                socket.abort();
            } catch (const std::exception& e) {
                ErrorLogger::logError(kCategory, exceptionText(e),
                                      QStringLiteral("Erro ao fechar socket após falha na impressão de rede"));
            }
        }
        logAndRecord(QStringLiteral("Erro de socket ao imprimir via rede"), socketError);
        if (failure)
            *failure = address + QStringLiteral(": ") + *socketError;
        co_return false;
    }
    socket.abort();
    logAndRecord(QStringLiteral("Erro geral ao imprimir via rede"), generalError);
    if (failure)
        *failure = address + QStringLiteral(": ") + generalError.value_or(QStringLiteral("erro desconhecido"));
    co_return false;
}

QCoro::Task<bool> PrinterService::_printViaUsb(QByteArray bytes, PrinterDevice printer, QString* failure)
{
    std::optional<QString> error;
    try {
        AppLogger::i(QStringLiteral("inicio da função device path"), kCategory);
        std::optional<QString> devicePath;
        const auto [vendorId, productId] = usbIdsOf(printer);
        if (vendorId && productId) {
            AppLogger::i(QStringLiteral("função device path"), kCategory);
            try {
                // Looked up from the printer's identity for this print only; a node stored
                // in the record may belong to another printer since the last plug.
                devicePath = resolveUsbDevicePath(printer);
            } catch (const std::exception& e) {
                logAndRecord(QStringLiteral("USB Direct: erro ao resolver devicePath por VID/PID"), exceptionText(e));
                devicePath.reset();
            }
        } else if (printer.deviceDetails) {
            // Without ids there is nothing to check the stored path against.
            devicePath = resolveUsbDevicePath(printer);
        }
        if (devicePath && !devicePath->isEmpty()) {
            AppLogger::i(QStringLiteral("USB Direct: imprimindo via devicePath=\"") + *devicePath + QLatin1Char('"'), kCategory);
            co_return co_await _printViaUsbDevicePath(std::move(bytes), *devicePath, failure);
        }
        AppLogger::e(QStringLiteral("USB Direct: nenhum devicePath encontrado; VID/PID=(") + QString::number(vendorId.value_or(-1))
                         + QStringLiteral(", ") + QString::number(productId.value_or(-1)) + QLatin1Char(')'),
                     QStringLiteral("no-devicepath"), kCategory);
        if (failure)
            *failure = printer.address + QStringLiteral(": impressora USB não encontrada (está ligada e conectada?)");
        co_return false;
    } catch (const std::exception& e) {
        error = exceptionText(e);
    } catch (...) {
    }
    logAndRecord(QStringLiteral("USB Direct: exceção ao resolver/usar devicePath"), error);
    if (failure)
        *failure = printer.address + QStringLiteral(": ") + error.value_or(QStringLiteral("erro desconhecido"));
    co_return false;
}

QCoro::Task<bool> PrinterService::_printViaUsbDevicePath(QByteArray bytes, QString path, QString* failure)
{
    bool result = false;
    // True for the connection test from here until the result is stored, however this ends.
    const UsbWriteMark busy(m_usbWritesInProgress);
    AppLogger::flush();
    try {
        usbPrinterIo(); // created here, on the loop, if it was not yet
        const qint64 length = bytes.size();
        // The device calls block until the printer has taken the job (or stalls past the
        // bound): they run on a worker while the loop goes on serving. The future is a named
        // local: g++ 12 may destroy a temporary that sits in the co_await expression itself
        // twice.
        auto writing = offloop::runBlocking([io = m_usbIo, bytes = std::move(bytes), path, stall = m_usbStallTimeout] {
            return writeToDevice(*io, bytes, path, stall);
        });
        const UsbWriteOutcome out = co_await writing;
        if (!out.opened) {
            // The printer is off or unplugged; the quiet period and the cached presence of
            // the last write stay as they were.
            AppLogger::e(QStringLiteral("USB Direct: CreateFile falhou para ") + path, QString::number(out.openError), kCategory);
            if (failure)
                *failure = path + QStringLiteral(": não foi possível abrir o dispositivo (erro %1)").arg(out.openError);
        } else {
            if (out.writeException)
                logAndRecord(QStringLiteral("USB Direct: exceção em WriteFile"), out.writeException);
            if (out.closeError)
                ErrorLogger::logError(kCategory, out.closeError, QStringLiteral("USB Direct: erro ao fechar handle do dispositivo"));
            result = out.writeOk && out.written == length;
            m_lastUsbPresence = result;
            m_usbCooldownUntil = now().addMSecs(usbCooldown.count());
            if (!result)
                AppLogger::e(QStringLiteral("USB Direct: falha ao escrever (wrote=") + QString::number(out.written) + QLatin1Char('/')
                                 + QString::number(length) + QLatin1Char(')'),
                             QString::number(out.lastError), kCategory);
            if (!result && failure)
                *failure = path + QStringLiteral(": escrita incompleta (%1 de %2 bytes)").arg(out.written).arg(length);
        }
        AppLogger::flush();
    } catch (...) {
        logAndRecord(QStringLiteral("USB Direct: erro geral ao imprimir via devicePath"), exceptionText(std::current_exception()));
        if (failure)
            *failure = path + QStringLiteral(": ") + exceptionText(std::current_exception());
        AppLogger::flush();
        result = false;
    }
    co_return result;
}
