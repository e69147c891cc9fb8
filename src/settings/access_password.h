#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

class SettingsStore;

// The password that guards the Advanced settings screen. The store never holds the
// password itself: only "pbkdf2-sha256$<iterations>$<salt, Base64>$<key, Base64>"
// (PBKDF2-HMAC-SHA256, a random 16-byte salt, a 32-byte key). A stored value in any other
// form is refused, never compared as text: otherwise a clear-text value put into the store
// by hand would become a working password.
namespace access_password {

// The settings key that holds the hash.
inline const QString settingKey = QStringLiteral("advanced_settings_password");
// Work factor for new hashes; a stored hash keeps the count it was made with.
inline constexpr int defaultIterations = 600000;
// Bounds on the count read from a stored hash, so a damaged value cannot make one check
// run for minutes.
inline constexpr int minIterations = 1000;
inline constexpr int maxIterations = 10000000;
inline constexpr int saltBytes = 16;
inline constexpr int keyBytes = 32;
// Fewest characters a new password may have.
inline constexpr int minLength = 8;

// Raw PBKDF2-HMAC-SHA256; empty when OpenSSL fails or a parameter is out of range.
QByteArray pbkdf2Sha256(QByteArrayView password, QByteArrayView salt, int iterations, int keyLength);

// A new hash of `password` (UTF-8) with a fresh random salt; empty when no random salt
// could be drawn.
QString hash(const QString& password, int iterations = defaultIterations);
// The same with a given salt (known-answer checks).
QString hashWithSalt(const QString& password, QByteArrayView salt, int iterations);

// Is `stored` a well-formed hash (prefix, iteration count in bounds, salt and key sizes)?
bool isHash(const QString& stored);

enum class Check { Match, Mismatch, Refused };
// Compares `password` with a stored hash in constant time. Refused: `stored` is not a
// well-formed hash (including a clear-text password).
Check verify(const QString& password, const QString& stored);

// What the store holds under settingKey: nullopt when nothing (or an empty text) is stored.
std::optional<QString> stored(const SettingsStore& store);
// Hashes and stores `password`; false when hashing or the store failed.
bool save(SettingsStore& store, const QString& password, int iterations = defaultIterations);

} // namespace access_password
