#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroQmlTask>
#include <qcoro/qcorotask.h>

#include <memory>

class HttpApiServer;
class MdnsCoordinatorService;

// Logic of the home screen (`BrevindoHome`): it starts its own API server on the first
// free port from 9999, shows the start-up toasts, keeps the last preview image and stops
// the server when the screen goes away.
class HomeController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool serverRunning READ serverRunning NOTIFY serverRunningChanged)
    Q_PROPERTY(int port READ port NOTIFY portChanged)
    Q_PROPERTY(QString lastPreviewImage READ lastPreviewImage NOTIFY lastPreviewImageChanged)
    // Where a QML Image finds the decoded preview ("image://preview/<n>"); empty without one.
    Q_PROPERTY(QString previewSource READ previewSource NOTIFY lastPreviewImageChanged)
    Q_PROPERTY(bool previewVisible READ previewVisible NOTIFY previewVisibleChanged)
    Q_PROPERTY(QString version READ version CONSTANT)
public:
    explicit HomeController(QObject* parent = nullptr);
    ~HomeController() override;

    bool serverRunning() const { return m_serverRunning; }
    int port() const { return m_port; }
    QString lastPreviewImage() const { return m_lastPreviewImage; }
    QString version() const { return QStringLiteral("v1.0.2"); }
    HttpApiServer* server() const { return m_server.get(); }

    // First port to try (9999 unless changed, e.g. by tests).
    void setStartPort(int port) { m_port = port; }
    // The process's cluster announcement (the application core's); without one the
    // screen makes its own at the first start.
    void setClusterDiscovery(MdnsCoordinatorService* service) { m_discovery = service; }
    // The screen was taken down: no more toasts or refreshes.
    Q_INVOKABLE void unmount();
    bool mounted() const { return m_mounted; }

    Q_INVOKABLE void initializeApp();
    QCoro::Task<void> _initializeApp();
    QCoro::Task<void> _startApiServer();
    QCoro::Task<void> _stopApiServer();
    // For QML: `controller.startApiServer().then(function() { ... })`. Never fail: every
    // failure is logged and shown as a toast.
    Q_INVOKABLE QCoro::QmlTask startApiServer();
    Q_INVOKABLE QCoro::QmlTask stopApiServer();

    // Called by the server with a data URL after a PDF conversion.
    void onPreviewImage(const QString& dataUrl);
    Q_INVOKABLE void closePreview();
    bool previewVisible() const { return m_previewVisible; }
    // The stored data URL's image: the text after its last comma, decoded from Base64.
    // Null when that is not an image.
    QImage previewImage() const { return m_previewImage; }
    QString previewSource() const;

signals:
    void serverRunningChanged();
    void portChanged();
    void lastPreviewImageChanged();
    void previewRequested();
    void previewClosed();
    void previewVisibleChanged();
    // An overlay notification; `isError` picks the error style.
    void toast(const QString& title, const QString& message, bool isError);

private:
    void _showImagePreview();
    void setServerRunning(bool running);

    std::unique_ptr<HttpApiServer> m_server;
    // Announces this screen's server to the cluster and finds the peers: the one given, or
    // m_ownMdns made at the first start.
    MdnsCoordinatorService* m_discovery = nullptr;
    std::unique_ptr<MdnsCoordinatorService> m_ownMdns;
    int m_port = 9999;
    bool m_serverRunning = false;
    bool m_mounted = true;
    bool m_previewVisible = false;
    QString m_lastPreviewImage;
    QImage m_previewImage;
    int m_previewSerial = 0;
};
