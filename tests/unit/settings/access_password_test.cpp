/*
 * Tests the password hashing against fixed expected derivation outputs, then the stored text form
 * of four '$'-separated fields: scheme name, iteration count, base64 salt and base64 32-byte key.
 * It also checks the three verify outcomes: Match for the right password, Mismatch for a wrong
 * one, and Refused for any stored value not in that form. Finally, a password saved through
 * SettingsStore is kept only as its hash.
 */
#include "settings/access_password.h"
#include "settings/settings_store.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace ap = access_password;

// Each case fixes password, salt, iteration count and output length, and compares the hex of the
// result to the expected value. Lengths 40 and 64 are longer than one 32-byte SHA-256 output, so
// those cases cover keys built from several blocks.
TEST(AccessPassword, Pbkdf2KnownAnswers)
{
    struct Case {
        const char* password;
        const char* salt;
        int iterations;
        int length;
        const char* hex;
    };
    const Case cases[] = {
        {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        {"passwd", "salt", 1, 64,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000, 64,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ap::pbkdf2Sha256(c.password, c.salt, c.iterations, c.length).toHex().toStdString(), c.hex)
            << c.password << " / " << c.iterations;
    // Zero iterations produce an empty result instead of a key.
    EXPECT_TRUE(ap::pbkdf2Sha256("x", "salt", 0, 32).isEmpty());
}

TEST(AccessPassword, HashFormatAndVerification)
{
    // The stored form carries the count, the salt and the key; the same password and salt
    // give the same value, and the key is PBKDF2 of the UTF-8 text.
    const QByteArray salt = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    // A fixed salt makes the output reproducible. The non-ASCII password checks that the key is
    // derived from the UTF-8 bytes.
    const QString fixed = ap::hashWithSalt(QStringLiteral("senha-çã-€"), salt, 1000);
    const QStringList parts = fixed.split(QLatin1Char('$'));
    ASSERT_EQ(parts.size(), 4);
    EXPECT_EQ(parts.at(0), "pbkdf2-sha256");
    EXPECT_EQ(parts.at(1), "1000");
    EXPECT_EQ(QByteArray::fromBase64(parts.at(2).toLatin1()), salt);
    EXPECT_EQ(QByteArray::fromBase64(parts.at(3).toLatin1()),
              ap::pbkdf2Sha256(QStringLiteral("senha-çã-€").toUtf8(), salt, 1000, 32));
    EXPECT_EQ(ap::verify(QStringLiteral("senha-çã-€"), fixed), ap::Check::Match);

    // New hashes draw a fresh salt: two hashes of one password differ and both verify.
    const QString a = ap::hash(QStringLiteral("abcdefgh12345678"), 2000);
    const QString b = ap::hash(QStringLiteral("abcdefgh12345678"), 2000);
    EXPECT_NE(a, b);
    EXPECT_TRUE(ap::isHash(a));
    EXPECT_EQ(ap::verify(QStringLiteral("abcdefgh12345678"), a), ap::Check::Match);
    EXPECT_EQ(ap::verify(QStringLiteral("abcdefgh12345678"), b), ap::Check::Match);

    const struct {
        const char* attempt;
    } wrong[] = {{""}, {"abcdefgh1234567"}, {"abcdefgh123456789"}, {"Abcdefgh12345678"}, {"abcdefgh12345679"}};
    for (const auto& w : wrong)
        EXPECT_EQ(ap::verify(QString::fromUtf8(w.attempt), a), ap::Check::Mismatch) << w.attempt;
}

// Each malformed value must fail isHash and give Refused, both for the right password and for the
// value itself typed as the password. The second check means a value stored as clear text can
// never be matched by typing it. The cases include counts of 999 and 99999999, which lie outside
// the range that accepts 1000, and a count written as 1e3.
TEST(AccessPassword, StoredValuesNotInTheHashFormAreRefused)
{
    const QString good = ap::hashWithSalt(QStringLiteral("abcdefgh12345678"), QByteArray(16, 'S'), 1000);
    const QStringList parts = good.split(QLatin1Char('$'));
    const QString key = parts.at(3);
    const QString salt = parts.at(2);
    const QString bad[] = {
        // The password itself, as a deployment might have stored it before.
        QStringLiteral("abcdefgh12345678"),
        QString(),
        QStringLiteral("pbkdf2-sha256$1000$") + salt,
        QStringLiteral("pbkdf2-sha1$1000$") + salt + QLatin1Char('$') + key,
        QStringLiteral("pbkdf2-sha256$999$") + salt + QLatin1Char('$') + key,
        QStringLiteral("pbkdf2-sha256$99999999$") + salt + QLatin1Char('$') + key,
        QStringLiteral("pbkdf2-sha256$1e3$") + salt + QLatin1Char('$') + key,
        QStringLiteral("pbkdf2-sha256$1000$") + salt + QLatin1Char('$') + key.left(20),
        QStringLiteral("pbkdf2-sha256$1000$c2FsdA==$") + key,
        QStringLiteral("pbkdf2-sha256$1000$") + salt + QStringLiteral("$!!notbase64!!"),
        good + QStringLiteral("$extra"),
    };
    for (const QString& value : bad) {
        EXPECT_FALSE(ap::isHash(value)) << value.toStdString();
        EXPECT_EQ(ap::verify(QStringLiteral("abcdefgh12345678"), value), ap::Check::Refused) << value.toStdString();
        EXPECT_EQ(ap::verify(value, value), ap::Check::Refused) << value.toStdString();
    }
    EXPECT_EQ(ap::verify(QStringLiteral("abcdefgh12345678"), good), ap::Check::Match);
}

// An empty stored string counts as no password. The final reset keeps the saved hash from reaching
// later tests.
TEST(AccessPassword, SavedThroughTheStoreAsAHashOnly)
{
    SettingsStore::resetInstance();
    auto& store = SettingsStore::instance();
    store.clear();
    EXPECT_FALSE(ap::stored(store).has_value());
    store.setString(ap::settingKey, QString());
    EXPECT_FALSE(ap::stored(store).has_value()) << "an empty value counts as no password";
    ASSERT_TRUE(ap::save(store, QStringLiteral("abcdefgh12345678"), 1000));
    const auto value = ap::stored(store);
    ASSERT_TRUE(value.has_value());
    EXPECT_FALSE(value->contains(QStringLiteral("abcdefgh12345678")));
    EXPECT_EQ(ap::verify(QStringLiteral("abcdefgh12345678"), *value), ap::Check::Match);
    SettingsStore::resetInstance();
}
