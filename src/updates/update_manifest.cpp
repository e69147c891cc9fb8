/*
 * Verifies update manifests and the installers they describe. signingKey yields the 32-byte
 * Ed25519 public key, verifyManifest checks an envelope's signature over the exact manifest text
 * before parsing that text and validating each member, and checkFileAgainst compares an
 * installer's size and SHA-256 with the result. verifyDownloadedUpdate chains these for an
 * installer on disk: it reads the envelope from the sibling path that envelopePathFor gives and
 * also requires the manifest's system to match. compareVersions uses the same dotted-digits rule
 * that the manifest's version must pass.
 */
#include "updates/update_manifest.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <memory>

#ifndef BREVINDO_UPDATE_PUBLIC_KEY
#define BREVINDO_UPDATE_PUBLIC_KEY ""
#endif

namespace updates {
namespace {

// Raw Ed25519 sizes: a public key is 32 bytes and a signature 64. Both decoded Base64 values must
// have exactly these sizes.
constexpr qsizetype kEd25519KeySize = 32;
constexpr qsizetype kEd25519SignatureSize = 64;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Ed25519 in OpenSSL is one-shot: DigestVerifyInit takes no digest (null md), and the whole
// message goes to a single EVP_DigestVerify call. The unique_ptr deleters free the key and the
// context on every return path, and a failed key creation gives false.
bool ed25519Verify(const QByteArray& key, const QByteArray& signature, const QByteArray& message)
{
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.constData()), static_cast<size_t>(key.size())));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            static_cast<size_t>(signature.size()), reinterpret_cast<const unsigned char*>(message.constData()),
                            static_cast<size_t>(message.size())) == 1;
}

// Splits on dots and requires every part to be 1 to 9 decimal digits, so each part fits a qint64
// with no overflow. "1.0.10" gives [1,0,10], while "", "1..2", "v1" and "-1" give nullopt. Any
// number of parts is accepted.
std::optional<QList<qint64>> versionParts(const QString& text)
{
    QList<qint64> parts;
    for (const QString& part : text.split(QLatin1Char('.'))) {
        if (part.isEmpty() || part.size() > 9)
            return std::nullopt;
        for (QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        parts << part.toLongLong();
    }
    return parts;
}

} // namespace

QByteArray signingKey()
{
    QByteArray base64(BREVINDO_UPDATE_PUBLIC_KEY);
#ifdef BREVINDO_TEST_HOOKS
    // Test builds only: the tests sign with a key they make themselves.
    if (const QByteArray fromTest = qgetenv("BREVINDO_TEST_UPDATE_KEY"); !fromTest.isEmpty())
        base64 = fromTest;
#endif
    // Whitespace around the Base64 is dropped and any invalid character aborts decoding. Anything
    // that does not decode to exactly 32 bytes yields an empty key, which verifyManifest refuses.
    const auto key = QByteArray::fromBase64Encoding(base64.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!key || key.decoded.size() != kEd25519KeySize)
        return {};
    return key.decoded;
}

// Missing trailing parts count as 0, so "1.0" equals "1.0.0" and "1.2" is below "1.2.1". Parts
// compare as numbers, so "1.0.10" is above "1.0.9", where text order would say otherwise.
std::optional<int> compareVersions(const QString& a, const QString& b)
{
    const auto pa = versionParts(a);
    const auto pb = versionParts(b);
    if (!pa || !pb)
        return std::nullopt;
    for (qsizetype i = 0; i < std::max(pa->size(), pb->size()); ++i) {
        const qint64 x = pa->value(i, 0);
        const qint64 y = pb->value(i, 0);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

std::variant<UpdateManifest, QString> verifyManifest(const QByteArray& envelope, const QByteArray& key)
{
    // Checked before any parsing, so a build without a usable key refuses every envelope with this
    // one reason.
    if (key.size() != kEd25519KeySize)
        return QStringLiteral("nenhuma chave de assinatura de atualizações configurada neste programa");
    // nlohmann's parse and type errors both derive from std::exception, so malformed JSON in
    // either layer ends in the catch below with the malformed-manifest reason.
    try {
        const auto outer = nlohmann::json::parse(envelope.constData(), envelope.constData() + envelope.size());
        if (!outer.is_object() || !outer.contains("manifest") || !outer["manifest"].is_string() || !outer.contains("signature") ||
            !outer["signature"].is_string())
            return QStringLiteral("manifesto de atualização malformado");
        const std::string& signatureText = outer["signature"].get_ref<const std::string&>();
        // Bounds the Base64 text before it is decoded. A valid 64-byte signature takes 88 Base64
        // characters, far below this cap.
        if (signatureText.size() > static_cast<size_t>(kMaxSignatureBytes))
            return QStringLiteral("assinatura do manifesto grande demais");
        const auto signature = QByteArray::fromBase64Encoding(QByteArray::fromStdString(signatureText),
                                                              QByteArray::AbortOnBase64DecodingErrors);
        if (!signature || signature.decoded.size() != kEd25519SignatureSize)
            return QStringLiteral("assinatura do manifesto malformada");
        // The signature covers these exact bytes. The text is parsed only after it verifies, so
        // unsigned content is never read as a manifest.
        const QByteArray text = QByteArray::fromStdString(outer["manifest"].get<std::string>());
        if (!ed25519Verify(key, signature.decoded, text))
            return QStringLiteral("assinatura do manifesto inválida");

        // Signed by us from here on; still every member is checked, as a manifest made by
        // a faulty release script must not install something half described.
        const auto m = nlohmann::json::parse(text.constData(), text.constData() + text.size());
        // Each helper yields nullopt for a missing member, for one of the wrong JSON type, or when
        // the signed text is not an object. A float such as 3.0 fails is_number_integer and is
        // refused.
        const auto text_of = [&m](const char* name) -> std::optional<QString> {
            if (!m.is_object() || !m.contains(name) || !m[name].is_string())
                return std::nullopt;
            return QString::fromStdString(m[name].get<std::string>());
        };
        const auto int_of = [&m](const char* name) -> std::optional<qint64> {
            if (!m.is_object() || !m.contains(name) || !m[name].is_number_integer())
                return std::nullopt;
            return m[name].get<qint64>();
        };
        UpdateManifest manifest;
        const auto version = text_of("version");
        const auto file = text_of("file");
        const auto sha = text_of("sha256");
        const auto os = text_of("os");
        const auto build = int_of("build");
        const auto size = int_of("size");
        // A file name must start with a letter or digit and be at most 201 characters from this
        // set, so it can contain no slash and cannot begin with a dot.
        static const QRegularExpression safeName(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._+~-]{0,200}$"));
        // Only lower-case hex is accepted, which matches the lower-case output of toHex that
        // checkFileAgainst compares against.
        static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
        if (!version || !versionParts(*version))
            return QStringLiteral("manifesto sem versão válida");
        if (!file || !safeName.match(*file).hasMatch())
            return QStringLiteral("manifesto sem nome de arquivo válido");
        if (!sha || !hex.match(*sha).hasMatch())
            return QStringLiteral("manifesto sem SHA-256 válido");
        if (!os || os->isEmpty())
            return QStringLiteral("manifesto sem sistema");
        // Build 0 is accepted, but the size must be at least one byte.
        if (!build || *build < 0)
            return QStringLiteral("manifesto sem build válido");
        if (!size || *size <= 0)
            return QStringLiteral("manifesto sem tamanho válido");
        manifest.version = *version;
        manifest.build = *build;
        manifest.file = *file;
        manifest.size = *size;
        manifest.sha256 = sha->toLatin1();
        manifest.os = *os;
        return manifest;
    } catch (const std::exception&) {
        return QStringLiteral("manifesto de atualização malformado");
    }
}

std::optional<QString> checkFileAgainst(const QString& path, const UpdateManifest& manifest)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("instalador não pode ser lido: ") + file.errorString();
    // The size is compared first, so a file of the wrong length is refused without being hashed.
    if (file.size() != manifest.size)
        return QStringLiteral("tamanho do instalador difere do manifesto (%1 em vez de %2 bytes)").arg(file.size()).arg(manifest.size);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return QStringLiteral("instalador não pode ser lido: ") + file.errorString();
    if (hash.result().toHex() != manifest.sha256)
        return QStringLiteral("SHA-256 do instalador difere do manifesto");
    return std::nullopt;
}

QString envelopePathFor(const QString& installerPath)
{
    return installerPath + QStringLiteral(".manifest");
}

std::optional<QString> verifyDownloadedUpdate(const QString& installerPath, const QString& os)
{
    QFile envelopeFile(envelopePathFor(installerPath));
    if (!envelopeFile.open(QIODevice::ReadOnly))
        return QStringLiteral("instalador sem manifesto assinado");
    // Only the first 1 MiB of the envelope is read, so a longer one is cut short and refused as
    // malformed or unverified.
    const auto verified = verifyManifest(envelopeFile.read(1024 * 1024), signingKey());
    if (const QString* refused = std::get_if<QString>(&verified))
        return *refused;
    const auto& manifest = std::get<UpdateManifest>(verified);
    // The system must match exactly, case included. On a mismatch, the reason quotes the
    // manifest's own system.
    if (manifest.os != os)
        return QStringLiteral("manifesto para outro sistema (%1)").arg(manifest.os);
    return checkFileAgainst(installerPath, manifest);
}

} // namespace updates
