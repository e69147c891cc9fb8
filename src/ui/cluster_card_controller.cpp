#include "ui/cluster_card_controller.h"

#include "cluster/cluster_trust.h"
#include "cluster/peer_http_client.h"
#include "logging/crash_guard.h"
#include "logging/error_logger.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>

namespace {

const QString kCategory = QStringLiteral("cluster_status");
const QString kSeparator = QStringLiteral("  ·  ");

} // namespace

ClusterCardController::ClusterCardController(QObject* parent)
    : QObject(parent)
{
}

ClusterCardController::~ClusterCardController() = default;

void ClusterCardController::setServerRunning(bool running)
{
    if (m_serverRunning == running)
        return;
    m_serverRunning = running;
    emit serverChanged();
}

void ClusterCardController::setPort(int port)
{
    if (m_port == port)
        return;
    m_port = port;
    emit serverChanged();
}

void ClusterCardController::componentComplete()
{
    readSecretState();
    if (m_serverRunning)
        refresh();
}

void ClusterCardController::readSecretState()
{
    // Only whether one is set: the value stays in the settings store.
    const bool configured = !clustertrust::configuredSecret().isEmpty();
    if (configured == m_secretConfigured)
        return;
    m_secretConfigured = configured;
    emit changed();
}

void ClusterCardController::refresh()
{
    if (m_loading)
        return;
    CrashGuard::detach(fetch(), QStringLiteral("cluster status"));
}

QCoro::Task<void> ClusterCardController::fetch()
{
    // Set or removed with `brevindo settings` while the screen was open: a refresh shows it.
    readSecretState();
    if (!m_serverRunning) {
        m_errorText = notRunningText;
        m_hasDocument = false;
        m_document = {};
        emit changed();
        co_return;
    }
    if (m_loading)
        co_return;
    m_loading = true;
    m_errorText.clear();
    emit changed();

    QPointer<ClusterCardController> self(this);
    // The server listens on IPv4 loopback; "localhost" may resolve to ::1 first. A server
    // that accepts and never answers must not leave the card loading for ever.
    const PeerHttpResult answer =
        co_await getFromPeer(QStringLiteral("127.0.0.1"), m_port, QStringLiteral("/cluster/status"), std::chrono::milliseconds(m_requestTimeoutMs));
    if (!self)
        co_return;

    QString failure = answer.error.value_or(QString());
    const int status = answer.status;
    QJsonObject document;
    if (failure.isEmpty() && answer.isSuccess()) {
        QJsonParseError parseError;
        const QJsonDocument parsed = QJsonDocument::fromJson(answer.body, &parseError);
        if (parseError.error != QJsonParseError::NoError)
            failure = QStringLiteral("resposta JSON inválida: ") + parseError.errorString();
        else if (!parsed.isObject())
            failure = QStringLiteral("resposta JSON inválida: não é um objeto");
        else
            document = parsed.object();
    }

    if (!failure.isEmpty()) {
        m_errorText = QStringLiteral("Falha na requisição: ") + failure;
        m_hasDocument = false;
        m_document = {};
        ErrorLogger::logError(kCategory, failure, QStringLiteral("Erro ao buscar status do cluster"));
    } else if (status < 200 || status > 299) {
        m_errorText = QStringLiteral("Erro %1 ao consultar API").arg(status);
        m_hasDocument = false;
        m_document = {};
    } else {
        m_document = document;
        m_hasDocument = true;
        m_lastQuery = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
    }
    m_loading = false;
    emit changed();
}

QString ClusterCardController::shown(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String: return value.toString();
    case QJsonValue::Bool: return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // Whole numbers read without a fraction (JSON has only doubles here).
        if (d == static_cast<double>(static_cast<qint64>(d)))
            return QString::number(static_cast<qint64>(d));
        return QString::number(d);
    }
    case QJsonValue::Array:
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument::fromVariant(value.toVariant()).toJson(QJsonDocument::Compact));
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("-");
}

QString ClusterCardController::shownNumber(const QJsonValue& value)
{
    if (value.isNull() || value.isUndefined())
        return QStringLiteral("0");
    return shown(value);
}

QString ClusterCardController::printerKey() const
{
    return m_hasDocument ? shown(m_document.value(QLatin1String("printerKey"))) : QString();
}

QString ClusterCardController::role() const
{
    return m_hasDocument ? shown(m_document.value(QLatin1String("state")).toObject().value(QLatin1String("role"))) : QString();
}

QString ClusterCardController::leaderId() const
{
    return m_hasDocument ? shown(m_document.value(QLatin1String("state")).toObject().value(QLatin1String("leaderId"))) : QString();
}

bool ClusterCardController::hasSelf() const
{
    return m_hasDocument && !m_document.value(QLatin1String("self")).toObject().isEmpty();
}

QString ClusterCardController::selfNodeId() const
{
    return hasSelf() ? shown(m_document.value(QLatin1String("self")).toObject().value(QLatin1String("nodeId"))) : QString();
}

QString ClusterCardController::selfDetail() const
{
    if (!hasSelf())
        return {};
    const QJsonObject self = m_document.value(QLatin1String("self")).toObject();
    return QStringList{
        QStringLiteral("Prioridade: ") + shownNumber(self.value(QLatin1String("priority"))),
        QStringLiteral("Latência: ") + shownNumber(self.value(QLatin1String("latencyMs"))) + QStringLiteral("ms"),
        QStringLiteral("Visto: ") + shown(self.value(QLatin1String("lastSeen"))),
    }.join(kSeparator);
}

QVariantList ClusterCardController::peers() const
{
    QVariantList rows;
    if (!m_hasDocument)
        return rows;
    const QJsonValue leader = m_document.value(QLatin1String("state")).toObject().value(QLatin1String("leaderId"));
    // This node has its own line; should its own hello come back to it, it is not a peer.
    const QJsonValue selfId = m_document.value(QLatin1String("self")).toObject().value(QLatin1String("nodeId"));
    for (const QJsonValue& entry : m_document.value(QLatin1String("peers")).toArray()) {
        const QJsonObject peer = entry.toObject();
        const QJsonValue nodeId = peer.value(QLatin1String("nodeId"));
        if (selfId.isString() && nodeId == selfId)
            continue;
        const QJsonObject extras = peer.value(QLatin1String("extras")).toObject();
        QVariantMap row;
        row[QStringLiteral("nodeId")] = shown(nodeId);
        row[QStringLiteral("isLeader")] = leader.isString() && nodeId == leader;
        row[QStringLiteral("hasPrinter")] = peer.value(QLatin1String("hasPrinter")).toBool();
        row[QStringLiteral("detail")] = QStringList{
            QStringLiteral("IP: ") + shown(extras.value(QLatin1String("ip"))),
            QStringLiteral("Host: ") + shown(extras.value(QLatin1String("hostname"))),
            QStringLiteral("OS: ") + shown(extras.value(QLatin1String("os"))),
            QStringLiteral("Prioridade: ") + shownNumber(peer.value(QLatin1String("priority"))),
            QStringLiteral("Latência: ") + shownNumber(peer.value(QLatin1String("latencyMs"))) + QStringLiteral("ms"),
            QStringLiteral("Visto: ") + shown(peer.value(QLatin1String("lastSeen"))),
        }.join(kSeparator);
        rows.append(row);
    }
    return rows;
}
