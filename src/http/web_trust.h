#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Which web pages and which host names the local API answers.
//
// Host: a page on a name the attacker controls can make that name resolve to this machine
// (DNS rebinding) and then talk to the API as "same origin". Requests are therefore only
// taken for Host values that can only mean this machine: loopback names and addresses, the
// machine's own addresses, and its host name (plain or ".local"), any port. Requests
// without a Host header (HTTP/1.0 tools) pass: browsers always send one.
//
// Origins: with the "trusted_origins" setting empty (the default) every origin is served,
// as before. When it lists origins ("https://loja.example, http://localhost:3000", comma
// or space separated), only those get CORS answers and may use the routes that do work
// (convert, print, read printer or cluster data: every route but the health check and the
// route list); other pages get 403 there, for simple requests that skip the preflight too.
// Requests without an Origin header (local programs, peers) are not web pages and are not
// affected, unless the browser's own Sec-Fetch-Site header says another site sent them (a
// no-cors GET carries no Origin).
namespace webtrust {

bool hostAllowed(const std::optional<QString>& hostHeader);

struct OriginDecision {
    bool allowed = true;      // may get CORS answers and use the protected routes
    QString allowOriginValue; // "*" (no list) or the origin itself (listed); empty: no CORS headers
    bool listed = false;      // a list is in force (answers then vary by Origin)
};
OriginDecision decideOrigin(const std::optional<QString>& originHeader,
                            const std::optional<QString>& secFetchSiteHeader = std::nullopt);

// The routes a page needs a trusted origin for: all but "/health" and "/api/info".
bool isProtectedPath(const QString& path);

// The job journal's routes ("/jobs", "/jobs/..."): what was printed is not every page's
// business, so only requests without an Origin (local programs) and pages whose origin is
// listed in "trusted_origins" may use them, also while the list is empty.
bool isJournalPath(const QString& path);
bool journalOriginAllowed(const std::optional<QString>& originHeader);

// Origins as configured, normalised (lower case, no trailing "/"); read from the settings
// store at most every couple of seconds.
QStringList trustedOrigins();
// Tests: forget what was read and cached (settings, own addresses and host name).
void resetCaches();

} // namespace webtrust
