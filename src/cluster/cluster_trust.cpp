#include "cluster/cluster_trust.h"

#include "settings/settings_store.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QMessageAuthenticationCode>

#include <cstdlib>
#include <map>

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

QByteArray signature(const QByteArray& secret, const QByteArray& method, const QByteArray& path, qint64 timestampMs,
                     const QByteArray& body)
{
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, secret);
    mac.addData(method);
    mac.addData("\n", 1);
    mac.addData(path);
    mac.addData("\n", 1);
    mac.addData(QByteArray::number(timestampMs));
    mac.addData("\n", 1);
    mac.addData(body);
    return QByteArrayLiteral("sha256=") + mac.result().toHex();
}

QList<QPair<QByteArray, QByteArray>> headersFor(const QByteArray& method, const QByteArray& path, const QByteArray& body)
{
    const QByteArray secret = configuredSecret();
    if (secret.isEmpty())
        return {};
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    return {{timestampHeader, QByteArray::number(now)}, {signatureHeader, signature(secret, method, path, now, body)}};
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

// Valid signatures seen within the last maxAge, with the time each was sent. Only messages
// signed with the secret get here, so a stranger cannot fill it; the bound is for a peer that
// floods anyway: past it the oldest entries go (their messages are then refused as expired
// soon enough).
constexpr std::size_t kMaxRemembered = 65536;
std::map<QByteArray, qint64>& seenSignatures()
{
    static std::map<QByteArray, qint64> seen;
    return seen;
}
std::multimap<qint64, QByteArray>& seenByTime()
{
    static std::multimap<qint64, QByteArray> byTime;
    return byTime;
}

// True the first time a signature is presented; forgets those too old to be accepted anyway.
bool firstUse(const QByteArray& signatureText, qint64 sentMs, qint64 nowMs)
{
    auto& seen = seenSignatures();
    auto& byTime = seenByTime();
    while (!byTime.empty() && (byTime.begin()->first < nowMs - 2 * maxAge.count() || byTime.size() >= kMaxRemembered)) {
        seen.erase(byTime.begin()->second);
        byTime.erase(byTime.begin());
    }
    if (!seen.emplace(signatureText, sentMs).second)
        return false;
    byTime.emplace(sentMs, signatureText);
    return true;
}

} // namespace

std::size_t rememberedSignatures()
{
    return seenSignatures().size();
}

void forgetSignatures()
{
    seenSignatures().clear();
    seenByTime().clear();
}

Verdict verify(const QByteArray& secret, const QByteArray& method, const QByteArray& path,
               const std::optional<QString>& timestamp, const std::optional<QString>& signatureText, const QByteArray& body,
               qint64 nowMs)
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
    const QByteArray presented = signatureText->trimmed().toLatin1().toLower();
    if (!sameBytes(signature(secret, method, path, sentMs, body), presented))
        return Verdict::invalid;
    if (std::llabs(nowMs - sentMs) > maxAge.count())
        return Verdict::expired;
    if (!firstUse(presented, sentMs, nowMs))
        return Verdict::replayed;
    return Verdict::accepted;
}

QString refusalText(Verdict verdict)
{
    switch (verdict) {
    case Verdict::accepted: return {};
    case Verdict::missing: return QStringLiteral("mensagem do cluster sem assinatura");
    case Verdict::invalid: return QStringLiteral("assinatura do cluster inválida");
    case Verdict::expired: return QStringLiteral("assinatura do cluster expirada (mais de 30 s)");
    case Verdict::replayed: return QStringLiteral("mensagem do cluster repetida (cada mensagem assinada vale uma vez)");
    }
    return {};
}

} // namespace clustertrust
