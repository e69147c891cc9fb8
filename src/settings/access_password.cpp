#include "settings/access_password.h"

#include "settings/settings_store.h"

#include <QStringList>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace access_password {

namespace {

const QString prefix = QStringLiteral("pbkdf2-sha256");

struct Parsed {
    int iterations = 0;
    QByteArray salt;
    QByteArray key;
};

std::optional<QByteArray> strictBase64(const QString& text)
{
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

std::optional<Parsed> parse(const QString& stored)
{
    const QStringList parts = stored.split(QLatin1Char('$'));
    if (parts.size() != 4 || parts.at(0) != prefix)
        return std::nullopt;
    bool ok = false;
    const int iterations = parts.at(1).toInt(&ok, 10);
    if (!ok || iterations < minIterations || iterations > maxIterations)
        return std::nullopt;
    const auto salt = strictBase64(parts.at(2));
    const auto key = strictBase64(parts.at(3));
    if (!salt || !key || salt->size() < saltBytes || key->size() != keyBytes)
        return std::nullopt;
    return Parsed{iterations, *salt, *key};
}

} // namespace

QByteArray pbkdf2Sha256(QByteArrayView password, QByteArrayView salt, int iterations, int keyLength)
{
    if (iterations < 1 || keyLength < 1)
        return {};
    QByteArray out(keyLength, Qt::Uninitialized);
    const int ok = PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                                     reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()), iterations,
                                     EVP_sha256(), keyLength, reinterpret_cast<unsigned char*>(out.data()));
    if (ok != 1)
        return {};
    return out;
}

QString hashWithSalt(const QString& password, QByteArrayView salt, int iterations)
{
    const QByteArray key = pbkdf2Sha256(password.toUtf8(), salt, iterations, keyBytes);
    if (key.isEmpty())
        return {};
    return prefix + QLatin1Char('$') + QString::number(iterations) + QLatin1Char('$')
        + QString::fromLatin1(salt.toByteArray().toBase64()) + QLatin1Char('$') + QString::fromLatin1(key.toBase64());
}

QString hash(const QString& password, int iterations)
{
    QByteArray salt(saltBytes, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), saltBytes) != 1)
        return {};
    return hashWithSalt(password, salt, iterations);
}

bool isHash(const QString& stored)
{
    return parse(stored).has_value();
}

Check verify(const QString& password, const QString& stored)
{
    const auto parsed = parse(stored);
    if (!parsed)
        return Check::Refused;
    const QByteArray key = pbkdf2Sha256(password.toUtf8(), parsed->salt, parsed->iterations, keyBytes);
    if (key.size() != keyBytes)
        return Check::Refused;
    return CRYPTO_memcmp(key.constData(), parsed->key.constData(), keyBytes) == 0 ? Check::Match : Check::Mismatch;
}

std::optional<QString> stored(const SettingsStore& store)
{
    const auto value = store.getString(settingKey);
    if (!value || value->isEmpty())
        return std::nullopt;
    return value;
}

bool save(SettingsStore& store, const QString& password, int iterations)
{
    const QString value = hash(password, iterations);
    if (value.isEmpty())
        return false;
    return store.setString(settingKey, value);
}

} // namespace access_password
