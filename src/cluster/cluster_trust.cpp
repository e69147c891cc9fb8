#include "cluster/cluster_trust.h"

#include "settings/settings_store.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QMessageAuthenticationCode>

#include <cstdlib>

namespace clustertrust {

QByteArray configuredSecret()
{
    return SettingsStore::instance().getString(secretSetting).value_or(QString()).toUtf8();
}

int configuredMaxCoordinators()
{
    const std::optional<qint64> value = SettingsStore::instance().getInt(maxCoordinatorsSetting);
    if (!value || *value < 1 || *value > 100000)
        return defaultMaxCoordinators;
    return int(*value);
}

QByteArray signature(const QByteArray& secret, qint64 timestampMs, const QByteArray& body)
{
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, secret);
    mac.addData(QByteArray::number(timestampMs));
    mac.addData("\n", 1);
    mac.addData(body);
    return QByteArrayLiteral("sha256=") + mac.result().toHex();
}

QList<QPair<QByteArray, QByteArray>> headersFor(const QByteArray& body)
{
    const QByteArray secret = configuredSecret();
    if (secret.isEmpty())
        return {};
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    return {{timestampHeader, QByteArray::number(now)}, {signatureHeader, signature(secret, now, body)}};
}

namespace {

// Compares without stopping at the first difference, so the time taken says nothing about
// how much of a forged signature was right.
bool sameBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

Verdict verify(const QByteArray& secret, const std::optional<QString>& timestamp, const std::optional<QString>& signatureText,
               const QByteArray& body, qint64 nowMs)
{
    if (!timestamp || !signatureText || timestamp->trimmed().isEmpty() || signatureText->trimmed().isEmpty())
        return Verdict::missing;
    const QString t = timestamp->trimmed();
    for (const QChar c : t)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return Verdict::invalid;
    bool ok = false;
    const qint64 sentMs = t.toLongLong(&ok, 10);
    if (!ok)
        return Verdict::invalid;
    // Checked before the age: a forged message learns nothing about the clock.
    if (!sameBytes(signature(secret, sentMs, body), signatureText->trimmed().toLatin1().toLower()))
        return Verdict::invalid;
    if (std::llabs(nowMs - sentMs) > maxAge.count())
        return Verdict::expired;
    return Verdict::accepted;
}

QString refusalText(Verdict verdict)
{
    switch (verdict) {
    case Verdict::accepted: return {};
    case Verdict::missing: return QStringLiteral("mensagem do cluster sem assinatura");
    case Verdict::invalid: return QStringLiteral("assinatura do cluster inválida");
    case Verdict::expired: return QStringLiteral("assinatura do cluster expirada (mais de 30 s)");
    }
    return {};
}

} // namespace clustertrust
