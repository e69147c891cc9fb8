#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <variant>

// What the update server vouches for, signed with our update key: which version and build
// an installer is, its file name, size and SHA-256, and the system it is for. Only an
// installer that matches a verified manifest is ever installed; the version the server's
// plain answer claims is only shown to the operator.
//
// On the wire the manifest travels in an envelope, a JSON object with two text members:
//   {"manifest": "<the signed text>", "signature": "<Base64 of the 64-byte Ed25519 signature>"}
// and the signed text is itself a JSON object:
//   {"version":"1.0.3","build":3,"file":"brevindo_1.0.3_amd64.deb","size":123,"sha256":"<hex>","os":"linux"}
struct UpdateManifest {
    QString version;
    qint64 build = 0;
    QString file;
    qint64 size = 0;
    QByteArray sha256; // lower-case hex, 64 characters
    QString os;
};

namespace updates {

// Answers longer than this are not an envelope of ours.
constexpr qsizetype kMaxSignatureBytes = 4096;

// The public half of the update signing key (32 raw bytes), or empty when this build has
// none (then nothing is ever installed).
QByteArray signingKey();

// The manifest in `envelope`, when its signature verifies with `key` and every member is
// present and well formed; otherwise the reason it is refused. Never throws.
std::variant<UpdateManifest, QString> verifyManifest(const QByteArray& envelope, const QByteArray& key);

// Compares dotted versions of three numeric components ("1.0.10" > "1.0.9"); std::nullopt
// when either does not parse. Negative, zero or positive as with strcmp.
std::optional<int> compareVersions(const QString& a, const QString& b);

// std::nullopt when the file at `path` has exactly the manifest's size and SHA-256;
// otherwise why not.
std::optional<QString> checkFileAgainst(const QString& path, const UpdateManifest& manifest);

// A downloaded installer is kept beside its envelope, under this name.
QString envelopePathFor(const QString& installerPath);

// Everything the agent checks before an installer is offered or handed on: the envelope
// beside it verifies, names this system and matches the file. std::nullopt when it holds.
std::optional<QString> verifyDownloadedUpdate(const QString& installerPath, const QString& os);

} // namespace updates
