/*
 * Drives the home screen. It probes for a free localhost port, starts an HttpApiServer there,
 * reports the outcome through properties and toasts, then starts cluster discovery; on request it
 * stops both again. Each step catches its own exceptions, logs them and shows them as a toast.
 * m_mounted, cleared by unmount, gates the UI signals sent after an await, because QML may drop
 * the screen meanwhile. Preview images arrive from the server as data URLs; each new URL is
 * decoded once and a serial is bumped so the image source changes.
 */
#include "ui/home_controller.h"

#include "http/http_api_server.h"
#include "mdns/cluster_discovery.h"
#include "mdns/mdns_coordinator_service.h"
#include "logging/app_logger.h"
#include "logging/crash_guard.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"

#include <QHostAddress>
#include <QTcpServer>

HomeController::HomeController(QObject* parent)
    : QObject(parent)
{
}

HomeController::~HomeController() = default;

void HomeController::unmount()
{
    m_mounted = false;
}

void HomeController::setServerRunning(bool running)
{
    if (m_serverRunning == running)
        return;
    m_serverRunning = running;
    emit serverRunningChanged();
}

void HomeController::initializeApp()
{
    // The task goes to CrashGuard::detach with a label instead of being awaited, so this call
    // returns to QML before the server is up.
    CrashGuard::detach(_initializeApp(), QStringLiteral("BrevindoHome._initializeApp"));
}

QCoro::QmlTask HomeController::startApiServer()
{
    return _startApiServer();
}

QCoro::QmlTask HomeController::stopApiServer()
{
    return _stopApiServer();
}

QCoro::Task<void> HomeController::_initializeApp()
{
    QString failure;
    try {
        // The discovery step of _startApiServer runs outside its try, so anything it throws
        // reaches this catch.
        co_await _startApiServer();
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    }
    // failure stays null when nothing was caught.
    if (failure.isNull())
        co_return;
    try {
        AppLogger::e(QStringLiteral("Erro ao inicializar servidor API"), failure, QStringLiteral("main"));
        if (m_mounted)
            emit toast(QStringLiteral("Erro no Servidor"), QStringLiteral("Não foi possível iniciar o servidor API: ") + failure, true);
    } catch (const std::exception& e) {
        AppLogger::e(QStringLiteral("Erro geral na inicialização do app"), exceptionText(e), QStringLiteral("main"));
    }
}

QCoro::Task<void> HomeController::_startApiServer()
{
    QString failure;
    try {
        // Probe: the first port where a listening socket can be bound on localhost.
        int candidate = m_port;
        bool found = false;
        // Tries m_port and the nine ports after it. With m_port 9999, the candidates are 9999
        // through 10008. Each probe socket is closed again before the real server binds.
        for (int attempt = 0; attempt < 10; ++attempt, ++candidate) {
            QTcpServer probe;
            if (probe.listen(QHostAddress::LocalHost, static_cast<quint16>(candidate))) {
                probe.close();
                found = true;
                break;
            }
            AppLogger::e(QStringLiteral("Porta ") + QString::number(candidate) + QStringLiteral(" em uso, tentando a próxima"),
                         probe.errorString(), QStringLiteral("main"));
        }
        if (!found)
            throw std::runtime_error("Não foi possível encontrar uma porta disponível após 10 tentativas");

        // A new server for this screen.
        if (m_port != candidate) {
            // m_port keeps the port that was found, so a later start probes from there.
            // portChanged fires only on a real change.
            m_port = candidate;
            emit portChanged();
        }
        // Assigning to m_server destroys any previous server object.
        m_server = std::make_unique<HttpApiServer>();
        // The callback captures this raw pointer. The server that holds it is owned by the
        // controller and dies with it.
        m_server->setImagePreviewCallback([this](const QString& url) { onPreviewImage(url); });

        // Start it.
        try {
            co_await m_server->start(m_port);
        } catch (const std::exception& e) {
            AppLogger::e(QStringLiteral("Erro específico ao iniciar servidor na porta ") + QString::number(m_port), exceptionText(e),
                         QStringLiteral("main"));
            // Rethrown after the port-specific log line, so the outer catch sends it down the
            // single failure path below.
            throw;
        }
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    }
    if (!failure.isNull()) {
        AppLogger::e(QStringLiteral("Erro ao iniciar API Server"), failure, QStringLiteral("main"));
        if (m_mounted)
            emit toast(QStringLiteral("Erro no Servidor"), QStringLiteral("Erro ao iniciar API Server: ") + failure, true);
        co_return;
    }

    // A screen that went away while the server started shows nothing.
    if (!m_mounted)
        co_return;
    // Tell the operator the driver runs.
    setServerRunning(true);
    emit toast(QStringLiteral("Driver Iniciado"), QStringLiteral("Driver de conexão de rede para impressoras térmicas iniciado com sucesso"), false);

    // The cluster's discovery, with this port and the current default printer; the
    // server stays up whatever happens here.
    if (!m_discovery) {
        // Created only when setClusterDiscovery supplied no service. m_ownMdns owns it and
        // m_discovery points at it, so later starts reuse the same service.
        m_ownMdns = std::make_unique<MdnsCoordinatorService>();
        m_discovery = m_ownMdns.get();
    }
    // Runs after the running flag and the toast are set, so a discovery problem cannot undo them.
    co_await startClusterDiscovery(*m_discovery, m_port);
}

QCoro::Task<void> HomeController::_stopApiServer()
{
    // Without a server nothing is stopped, and discovery is left running in that case too.
    if (!m_server)
        co_return;
    bool failed = false;
    QString failure;
    try {
        co_await m_server->stop();
    } catch (const std::exception& e) {
        failed = true;
        failure = exceptionText(e);
    }
    // The server object is dropped whether stop succeeded or threw, so the next start always
    // builds a fresh one.
    m_server.reset();
    if (failed)
        AppLogger::e(QStringLiteral("Erro ao parar API Server"), failure, QStringLiteral("main"));
    // Discovery is stopped even when stopping the server failed. A discovery failure is only
    // written as a warning and to the error log.
    if (m_discovery) {
        QString mdnsFailure;
        try {
            co_await m_discovery->stop();
        } catch (const std::exception& e) {
            mdnsFailure = exceptionText(e);
        }
        if (!mdnsFailure.isNull()) {
            AppLogger::w(QStringLiteral("Falha ao parar mDNS: ") + mdnsFailure, QStringLiteral("app"));
            ErrorLogger::logError(QStringLiteral("main"), mdnsFailure, QStringLiteral("Falha ao parar mDNS"), std::nullopt);
        }
    }
    if (m_mounted)
        setServerRunning(false);
}

void HomeController::onPreviewImage(const QString& dataUrl)
{
    // An unmounted screen ignores previews entirely, and the stored URL does not change either.
    if (!m_mounted)
        return;
    // Only a new URL is decoded. A repeated URL just shows the preview again.
    if (dataUrl != m_lastPreviewImage) {
        m_lastPreviewImage = dataUrl;
        // Example: for "data:image/png;base64,XYZ" the text after the last comma is "XYZ". Without
        // any comma, lastIndexOf gives -1 and the whole string is decoded.
        const QByteArray base64 = dataUrl.mid(dataUrl.lastIndexOf(QLatin1Char(',')) + 1).toLatin1();
        // With AbortOnBase64DecodingErrors, bad input yields no value, and m_previewImage becomes
        // a null image.
        const auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
        m_previewImage = decoded ? QImage::fromData(*decoded) : QImage();
        ++m_previewSerial;
        emit lastPreviewImageChanged();
    }
    _showImagePreview();
}

void HomeController::_showImagePreview()
{
    // There is nothing to show before the first preview arrives.
    if (m_lastPreviewImage.isEmpty())
        return;
    if (!m_previewVisible) {
        m_previewVisible = true;
        emit previewVisibleChanged();
    }
    // previewRequested fires on every call, even when the preview was already visible.
    emit previewRequested();
}

QString HomeController::previewSource() const
{
    if (m_lastPreviewImage.isEmpty())
        return {};
    return QStringLiteral("image://preview/") + QString::number(m_previewSerial);
}

void HomeController::closePreview()
{
    if (m_previewVisible) {
        m_previewVisible = false;
        emit previewVisibleChanged();
    }
    // previewClosed fires even when the preview was not visible.
    emit previewClosed();
}
