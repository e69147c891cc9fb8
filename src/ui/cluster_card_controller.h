#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

// Logic of the cluster card: asks this machine's own API server for "/cluster/status"
// over loopback and turns the answer into the lines the card shows (the printer key, the
// node's role, the leader, this node and the peers). It fetches once when the card is
// created with a running server and again on every refresh; nothing refreshes by itself.
class ClusterCardController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(bool serverRunning READ serverRunning WRITE setServerRunning NOTIFY serverChanged)
    Q_PROPERTY(int port READ port WRITE setPort NOTIFY serverChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool hasDocument READ hasDocument NOTIFY changed)
    Q_PROPERTY(QString printerKey READ printerKey NOTIFY changed)
    Q_PROPERTY(QString role READ role NOTIFY changed)
    Q_PROPERTY(bool isLeader READ isLeader NOTIFY changed)
    Q_PROPERTY(QString leaderId READ leaderId NOTIFY changed)
    Q_PROPERTY(bool hasSelf READ hasSelf NOTIFY changed)
    Q_PROPERTY(QString selfNodeId READ selfNodeId NOTIFY changed)
    Q_PROPERTY(QString selfDetail READ selfDetail NOTIFY changed)
    // One map per peer row: nodeId, isLeader, hasPrinter, detail.
    Q_PROPERTY(QVariantList peers READ peers NOTIFY changed)
    Q_PROPERTY(QString lastQuery READ lastQuery NOTIFY changed)
    // Whether a cluster secret is set on this machine (its value never reaches the card).
    Q_PROPERTY(bool secretConfigured READ secretConfigured NOTIFY changed)
public:
    explicit ClusterCardController(QObject* parent = nullptr);
    ~ClusterCardController() override;

    // How long a request may take before the card gives up on it.
    void setRequestTimeoutMs(int ms) { m_requestTimeoutMs = ms; }
    static inline const QString notRunningText = QStringLiteral("Inicie o servidor API para visualizar o status do cluster.");

    bool serverRunning() const { return m_serverRunning; }
    void setServerRunning(bool running);
    int port() const { return m_port; }
    void setPort(int port);

    bool loading() const { return m_loading; }
    QString errorText() const { return m_errorText; }
    bool hasDocument() const { return m_hasDocument; }
    QString printerKey() const;
    QString role() const;
    bool isLeader() const { return role() == QLatin1String("leader"); }
    QString leaderId() const;
    bool hasSelf() const;
    QString selfNodeId() const;
    QString selfDetail() const;
    QVariantList peers() const;
    // ISO-8601 local time of the last successful query; empty before one.
    QString lastQuery() const { return m_lastQuery; }
    bool secretConfigured() const { return m_secretConfigured; }

    // The "Recarregar" button: fetches again unless a fetch is under way.
    Q_INVOKABLE void refresh();
    // One fetch, awaited (what refresh() starts).
    QCoro::Task<void> fetch();

    // How a value of the document reads on the card: "-" when missing or null.
    static QString shown(const QJsonValue& value);
    // A count that reads 0 when missing.
    static QString shownNumber(const QJsonValue& value);

    void classBegin() override {}
    void componentComplete() override;

signals:
    void serverChanged();
    void changed();

private:
    void readSecretState();

    bool m_serverRunning = false;
    int m_port = 0;
    bool m_loading = false;
    QString m_errorText;
    bool m_hasDocument = false;
    QJsonObject m_document;
    QString m_lastQuery;
    bool m_secretConfigured = false;
    int m_requestTimeoutMs = 5000;
};
