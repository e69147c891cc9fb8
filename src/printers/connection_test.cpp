// Connection test: is this printer reachable now? Asked every few hundred milliseconds by
// the status stream and the queue screen, so it stays cheap and never throws.
#include "printers/printer_service.h"

#include "printers/variant_int.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "platform/usb_printer_io.h"
#include "printers/socket_wait.h"

#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <exception>

namespace {

const QString kService = QStringLiteral("printer_service");
const QString kConn = QStringLiteral("printer_conn");
// The connect gets 2 s, and the 3 s overall timer also bounds name lookup; a later close wait uses
// the 2 s limit again.
constexpr std::chrono::milliseconds kTestConnectTimeout{2000};
constexpr std::chrono::milliseconds kTestOverallTimeout{3000};
// USB device class 7 is the printer class; it is matched only when the printer's ids are unknown.
constexpr int kPrinterDeviceClass = 7;

// Tags one test's log lines with microseconds since the epoch, so two tests in the same
// microsecond would share a tag.
QString correlationId()
{
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return QStringLiteral("conn-") + QString::number(micros);
}


QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString cacheText(const std::optional<bool>& value)
{
    // Shows the cached USB presence, or "null" while no test has stored one.
    return value ? boolText(*value) : QStringLiteral("null");
}

} // namespace

QCoro::Task<bool> PrinterService::testPrinterConnection(PrinterDevice printer)
{
    // Every exception is absorbed below, so callers always get a bool.
    co_return co_await _safeTestPrinterConnection(std::move(printer));
}

// _performConnectionTest catches its own exceptions; this layer logs as critical anything that
// still escapes and answers false, with error left empty for exceptions that are not
// std::exception.
QCoro::Task<bool> PrinterService::_safeTestPrinterConnection(PrinterDevice printer)
{
    std::optional<QString> error;
    try {
        co_return co_await _performConnectionTest(std::move(printer));
    } catch (const std::exception& e) {
        error = exceptionText(e);
    } catch (...) {
    }
    AppLogger::e(QStringLiteral("ERRO CRÍTICO em _safeTestPrinterConnection"), error, kService);
    ErrorLogger::logError(kService, error, QStringLiteral("Erro crítico em _safeTestPrinterConnection"));
    co_return false;
}

QCoro::Task<bool> PrinterService::_performConnectionTest(PrinterDevice printer)
{
    std::optional<QString> error;
    try {
        const QString id = correlationId();
        AppLogger::d(QLatin1Char('[') + id + QStringLiteral("] _performConnectionTest iniciado para ") + printer.name, kConn);
        AppLogger::flush();

        // An empty address fails every printer type, USB included.
        if (printer.address.isEmpty()) {
            AppLogger::w(QStringLiteral("Endereço da impressora está vazio: ") + printer.name, kService);
            co_return false;
        }
        if (printer.type == PrinterType::usb) {
            // A USB printer is never opened while a job is being written to it, nor right
            // after: the answer then comes from the last write.
            if (usbPrintInProgress()) {
                AppLogger::d(QLatin1Char('[') + id + QStringLiteral("] Ignorando teste durante impressão ativa. Cache=")
                                 + cacheText(m_lastUsbPresence),
                             kConn);
                // With nothing cached yet the answer is true.
                co_return m_lastUsbPresence.value_or(true);
            }
            // While now() is before the cooldown deadline, the cached answer is reused instead of
            // opening the device.
            if (m_usbCooldownUntil && now() < *m_usbCooldownUntil) {
                AppLogger::d(QLatin1Char('[') + id + QStringLiteral("] Ignorando teste durante cooldown pós-impressão. Cache=")
                                 + cacheText(m_lastUsbPresence),
                             kConn);
                co_return m_lastUsbPresence.value_or(true);
            }
            co_return co_await _testUsbConnection(std::move(printer), id);
        }
        if (printer.type == PrinterType::network)
            co_return co_await _testNetworkConnection(std::move(printer));
        // Types other than USB and network are logged and reported as unreachable.
        AppLogger::w(QStringLiteral("Tipo de impressora não suportado para teste de conexão: ") + printerTypeText(printer.type),
                     kService);
        co_return false;
    } catch (const std::exception& e) {
        error = exceptionText(e);
    } catch (...) {
    }
    // Reached only after an exception; error stays empty for exceptions that are not
    // std::exception.
    AppLogger::e(QStringLiteral("Erro em _performConnectionTest para impressora ") + printer.name, error, kService);
    co_return false;
}

// Decides presence in three steps, each tried only when the earlier ones found nothing: the
// plug-in's device list, an interface lookup by ids, then opening a stored device path. The result
// is cached for the skip paths above.
QCoro::Task<bool> PrinterService::_testUsbConnection(PrinterDevice printer, QString id)
{
    std::optional<int> vendorId;
    std::optional<int> productId;
    QString devicePath;
    if (printer.deviceDetails) {
        const QVariantMap& details = *printer.deviceDetails;
        // Stored details come first; variantInt gives nullopt for a value it cannot read as an
        // integer.
        vendorId = variantInt(details.value(QStringLiteral("vendorId")));
        productId = variantInt(details.value(QStringLiteral("productId")));
        const QVariant path = details.value(QStringLiteral("devicePath"));
        if (path.typeId() == QMetaType::QString && !path.toString().isEmpty())
            devicePath = path.toString();
    }
    if ((!vendorId || !productId) && printer.address.startsWith(QLatin1String("usb://"))) {
        const QStringList pieces = printer.address.mid(6).split(QLatin1Char(':'));
        if (pieces.size() == 2) {
            bool ok = false;
            const int v = pieces.at(0).toInt(&ok);
            if (ok)
                vendorId = v;
            const int p = pieces.at(1).toInt(&ok);
            if (ok)
                productId = p;
        }
    }

    // First the plug-in's list of attached devices. Without an answer the device counts as
    // absent here and the lookups below decide.
    bool present = false;
    try {
        // A missing callback is thrown so that it is logged below like an unavailable plug-in.
        if (!m_connectedUsbDevices)
            throw std::runtime_error("plug-in USB indisponível no canal device_manager");
        const QVariant answer = co_await m_connectedUsbDevices();
        // An invalid answer counts as an empty list.
        const QVariantList devices = answer.isValid() ? answer.toList() : QVariantList();
        for (const QVariant& element : devices) {
            if (element.typeId() != QMetaType::QVariantMap)
                continue;
            const QVariantMap device = element.toMap();
            // With both ids known, an entry must match both, and missing values become -1, which
            // never match; without ids, any device of the printer class counts.
            if (vendorId && productId) {
                if (variantInt(device.value(QStringLiteral("vendorId"))).value_or(-1) == *vendorId
                    && variantInt(device.value(QStringLiteral("productId"))).value_or(-1) == *productId) {
                    present = true;
                    break;
                }
            } else if (variantInt(device.value(QStringLiteral("deviceClass"))) == kPrinterDeviceClass) {
                present = true;
                break;
            }
        }
    } catch (const std::exception& e) {
        // Only std::exception is caught here; any other exception goes up to
        // _performConnectionTest, which answers false.
        AppLogger::d(QLatin1Char('[') + id + QStringLiteral("] device_manager indisponível: ") + exceptionText(e), kConn);
        present = false;
    }

    // Then the device interface of the printer's ids.
    if (!present && vendorId && productId) {
        const auto resolved = resolveUsbDevicePath(printer);
        // A non-empty resolved path counts as present and becomes devicePath when none was stored.
        if (resolved && !resolved->isEmpty()) {
            present = true;
            if (devicePath.isEmpty())
                devicePath = *resolved;
        }
    }

    // Last the device path itself, when there are no ids to look the printer up by: it
    // opens only while the printer is attached. Nothing is written. (With ids, a stored
    // node may since belong to another printer.)
    if (!present && !devicePath.isEmpty() && !(vendorId && productId)) {
        platform::UsbPrinterIo& io = usbPrinterIo();
        // Opened for writing but nothing is written; a valid handle means the node exists now, and
        // a failed close is only logged.
        const auto handle = io.openForWrite(devicePath);
        if (handle != platform::UsbPrinterIo::invalidHandle) {
            if (!io.close(handle))
                ErrorLogger::logError(kService, QString::number(io.lastError()), QStringLiteral("Erro ao fechar handle de validação USB"));
            present = true;
        }
    }

    // Cached for the skip paths taken during and right after printing.
    m_lastUsbPresence = present;
    AppLogger::d(QLatin1Char('[') + id + QStringLiteral("] Windows USB teste direto: presente=") + boolText(present)
                     + QStringLiteral(" vid=") + QString::number(vendorId.value_or(-1)) + QStringLiteral(" pid=")
                     + QString::number(productId.value_or(-1)) + QStringLiteral(" devicePath=") + devicePath,
                 kService);
    co_return present;
}

// Tests reachability by opening and then closing a TCP connection to the "host[:port]" address,
// with port 9100 when none is given.
QCoro::Task<bool> PrinterService::_testNetworkConnection(PrinterDevice printer)
{
    const QString name = printer.name;
    const QString address = printer.address.trimmed();
    if (address.isEmpty()) {
        AppLogger::w(QStringLiteral("Endereço de rede vazio para impressora ") + name, kConn);
        co_return false;
    }
    const QStringList parts = address.split(QLatin1Char(':'));
    const QString host = parts.first().trimmed();
    int port = 9100;
    if (parts.size() >= 2) {
        bool ok = false;
        const int parsed = parts.at(1).trimmed().toInt(&ok);
        if (ok && parsed >= 1 && parsed <= 65535) {
            port = parsed;
        } else {
            AppLogger::w(QStringLiteral("Erro ao fazer parse da porta para impressora ") + name + QStringLiteral(": porta inválida \"")
                             + parts.at(1).trimmed() + QLatin1Char('"'),
                         kConn);
        }
    }
    if (host.size() < 7) {
        AppLogger::w(QStringLiteral("IP inválido para impressora ") + name + QStringLiteral(": ") + host, kConn);
        co_return false;
    }

    QTcpSocket socket;
    // The overall limit: the connect time-out covers the usual cases; this one also bounds
    // a name lookup that does not end.
    bool overallExpired = false;
    QTimer overall;
    overall.setSingleShot(true);
    // The socket is the lambda's context object; aborting it ends a pending connect or name lookup
    // early.
    QObject::connect(&overall, &QTimer::timeout, &socket, [&] {
        overallExpired = true;
        socket.abort();
    });
    overall.start(kTestOverallTimeout);

    const auto outcome = co_await printersocket::connect(socket, host, static_cast<quint16>(port), kTestConnectTimeout);
    // Stopped before the close wait, so the overall limit covers only the connect.
    overall.stop();
    if (outcome == printersocket::Outcome::done) {
        // A failed close is logged, but the printer still counts as reachable.
        const auto closed = co_await printersocket::close(socket, kTestConnectTimeout);
        if (closed != printersocket::Outcome::done) {
            AppLogger::w(QStringLiteral("Erro ao fechar socket para impressora ") + name + QStringLiteral(": ") + socket.errorString(), kConn);
            ErrorLogger::logError(kConn, socket.errorString(), QStringLiteral("Erro ao fechar socket após teste de conexão"));
        }
        co_return true;
    }

    QString error;
    // Checked first, since the abort it caused would otherwise show up as a plain socket error.
    if (overallExpired) {
        AppLogger::d(QStringLiteral("Timeout adicional atingido para impressora ") + name, kConn);
        error = QStringLiteral("Connection timeout");
        AppLogger::w(QStringLiteral("Timeout de conexão com impressora ") + name + QStringLiteral(": ") + error, kConn);
    } else if (outcome == printersocket::Outcome::timedOut) {
        error = QStringLiteral("Connection timeout");
        AppLogger::w(QStringLiteral("Timeout de conexão com impressora ") + name + QStringLiteral(": ") + error, kConn);
    } else {
        error = socket.errorString();
        AppLogger::w(QStringLiteral("Erro de socket com impressora ") + name + QStringLiteral(": ") + error, kConn);
    }
    ErrorLogger::logError(kConn, error, QStringLiteral("Erro ao testar conexão com impressora"));
    // Drops any half-open connection before the socket goes out of scope.
    socket.abort();
    co_return false;
}
