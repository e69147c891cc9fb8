#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <chrono>
#include <cstddef>
#include <optional>

// Authenticity of the messages nodes send each other (hellos and printer removals). With a
// cluster secret set on the node, every such message carries an HMAC-SHA256 over its method,
// route, timestamp and body; messages without a valid and recent one are refused, and each
// signed message is taken once. Without a secret, messages are neither signed nor checked, so
// nodes that know nothing of it keep working.
namespace clustertrust {

// Settings: the shared secret (text; empty or absent: no signing) and the bound on
// coordinators (integer, printer keys this node keeps a cluster for).
inline const QString secretSetting = QStringLiteral("cluster_secret");
inline const QString maxCoordinatorsSetting = QStringLiteral("cluster_max_coordinators");
inline constexpr int defaultMaxCoordinators = 16;

// Headers: milliseconds since the epoch, and "sha256=" + the lower-case hex HMAC.
inline constexpr const char* timestampHeader = "X-Brevindo-Timestamp";
inline constexpr const char* signatureHeader = "X-Brevindo-Signature";
// A message older (or further ahead) than this is refused: a captured message cannot be
// replayed later.
inline constexpr std::chrono::milliseconds maxAge{30'000};

// The secret set on this node; empty when none.
QByteArray configuredSecret();
// The bound on coordinators from the settings (at least 1), else the default.
int configuredMaxCoordinators();

// "sha256=" + hex HMAC-SHA256(secret, method + "\n" + path + "\n" + timestamp in decimal +
// "\n" + body). The route is part of it: a removal signed for one route is not a hello.
QByteArray signature(const QByteArray& secret, const QByteArray& method, const QByteArray& path, qint64 timestampMs,
                     const QByteArray& body);

// The two headers for `body` sent now with `method` to `path`; none when no secret is set.
QList<QPair<QByteArray, QByteArray>> headersFor(const QByteArray& method, const QByteArray& path, const QByteArray& body);

enum class Verdict { accepted, missing, invalid, expired, replayed };

// Checks a received message against `secret` (not empty) at `nowMs`. A valid signature seen
// before within maxAge is `replayed`: a message captured on the network cannot be sent again,
// from the same host or another. Lives on one thread (the event loop).
Verdict verify(const QByteArray& secret, const QByteArray& method, const QByteArray& path,
               const std::optional<QString>& timestamp, const std::optional<QString>& signature, const QByteArray& body,
               qint64 nowMs);

// Signatures remembered against replay (tests).
std::size_t rememberedSignatures();
void forgetSignatures();

// Portuguese reason of a refusal, for the answer and the log (never the values received).
QString refusalText(Verdict verdict);

} // namespace clustertrust
