/*
 * Decides whether a request's Host header names this machine and which web origins may call the
 * API. One mutex-guarded cache holds the trusted origins from the settings store, re-read after 2
 * s, and the machine's addresses and host name, re-read after 10 s. `hostAllowed` accepts loopback
 * names and addresses, this machine's interface addresses, its host name and that name plus
 * ".local". `decideOrigin` lets any origin in while no trusted origin is configured, and otherwise
 * requires a listed one. `resetCaches` empties everything, so the next call reads afresh.
 */
#include "http/web_trust.h"

#include "settings/settings_store.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QRegularExpression>

#include <mutex>

namespace webtrust {

namespace {

// Empty optional timers mean "never loaded", so the first call always reads the store or the
// interfaces.
struct Cache {
    std::mutex mutex;
    QStringList origins;
    std::optional<QDeadlineTimer> originsFresh;
    QList<QHostAddress> ownAddresses;
    QString hostName;
    std::optional<QDeadlineTimer> machineFresh;
};

Cache& cache()
{
    static Cache c;
    return c;
}

QString normalisedOrigin(QString origin)
{
    origin = origin.trimmed().toLower();
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    return origin;
}

// The host part of a Host header: "[::1]:9999" -> "::1", "PC.local:9999" -> "pc.local".
QString hostPart(const QString& header)
{
    QString host = header.trimmed().toLower();
    if (host.startsWith(QLatin1Char('['))) {
        const qsizetype close = host.indexOf(QLatin1Char(']'));
        return close < 0 ? QString() : host.mid(1, close - 1);
    }
    // A port is cut only when there is a single colon; an unbracketed IPv6 address such as "::1"
    // has several and is kept whole.
    const qsizetype colon = host.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0 && host.indexOf(QLatin1Char(':')) == colon)
        host = host.left(colon);
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1); // "localhost." is the same name
    return host;
}

// Unless forced, the addresses and host name are kept while they are less than 10 s old.
void refreshMachine(Cache& c, bool force)
{
    if (!force && c.machineFresh && !c.machineFresh->hasExpired())
        return;
    c.ownAddresses = QNetworkInterface::allAddresses();
    c.hostName = QHostInfo::localHostName().toLower();
    c.machineFresh = QDeadlineTimer(10000);
}

// Tolerant conversion lets an IPv4 address match its IPv4-mapped IPv6 form.
bool isOwnAddress(Cache& c, const QHostAddress& address)
{
    for (const QHostAddress& own : c.ownAddresses)
        if (own.isEqual(address, QHostAddress::TolerantConversion))
            return true;
    return false;
}

} // namespace

bool hostAllowed(const std::optional<QString>& hostHeader)
{
    // A request without a Host header is let through.
    if (!hostHeader)
        return true;
    const QString host = hostPart(*hostHeader);
    // A bracket that is never closed, as in "[::1", gives an empty host and is refused.
    if (host.isEmpty())
        return false;
    if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost")))
        return true;
    const QHostAddress address(host);
    if (!address.isNull() && address.isLoopback())
        return true;

    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    refreshMachine(c, false);
    if (!address.isNull()) {
        if (isOwnAddress(c, address))
            return true;
        // An address added since the last look (DHCP, a new interface): look once more.
        refreshMachine(c, true);
        return isOwnAddress(c, address);
    }
    // Without a known host name, nothing else could match, and "" or ".local" must not be
    // accepted.
    if (c.hostName.isEmpty())
        return false;
    return host == c.hostName || host == c.hostName + QStringLiteral(".local");
}

QStringList trustedOrigins()
{
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.originsFresh && !c.originsFresh->hasExpired())
        return c.origins;
    c.origins.clear();
    // Origins may be separated by commas, whitespace or both; empty parts are skipped.
    const QString text = SettingsStore::instance().getString(QStringLiteral("trusted_origins")).value_or(QString());
    for (const QString& part : text.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts))
        c.origins.append(normalisedOrigin(part));
    c.originsFresh = QDeadlineTimer(2000);
    return c.origins;
}

OriginDecision decideOrigin(const std::optional<QString>& originHeader, const std::optional<QString>& secFetchSiteHeader)
{
    const QStringList origins = trustedOrigins();
    OriginDecision decision;
    // `listed` stays false here, so callers can tell "no list" from "listed and allowed".
    if (origins.isEmpty()) {
        decision.allowOriginValue = QStringLiteral("*");
        return decision;
    }
    decision.listed = true;
    if (!originHeader) {
        // A page of another site that sends a plain GET (an image, a form) gives no Origin,
        // but the browser says where it came from.
        const QString site = secFetchSiteHeader.value_or(QString()).trimmed().toLower();
        if (site == QLatin1String("cross-site") || site == QLatin1String("same-site"))
            decision.allowed = false;
        // Otherwise not a web page: nothing to answer with CORS, nothing to refuse.
        return decision;
    }
    if (origins.contains(normalisedOrigin(*originHeader))) {
        // The header is echoed as the client sent it, only trimmed, not in its normalised form.
        decision.allowOriginValue = originHeader->trimmed();
        return decision;
    }
    decision.allowed = false;
    return decision;
}

bool isProtectedPath(const QString& path)
{
    // Whatever converts, prints or reads printer and cluster data, routes added later
    // included; only what says nothing about the printers stays open.
    return path != QLatin1String("/health") && path != QLatin1String("/api/info");
}

bool isJournalPath(const QString& path)
{
    return path == QLatin1String("/jobs") || path.startsWith(QLatin1String("/jobs/"));
}

// Unlike `decideOrigin`, an empty trusted list refuses every request that carries an Origin here.
bool journalOriginAllowed(const std::optional<QString>& originHeader)
{
    if (!originHeader)
        return true;
    return trustedOrigins().contains(normalisedOrigin(*originHeader));
}

// Both freshness timers are cleared, so each cached value is reloaded on its next use.
void resetCaches()
{
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.origins.clear();
    c.originsFresh.reset();
    c.ownAddresses.clear();
    c.hostName.clear();
    c.machineFresh.reset();
}

} // namespace webtrust
