#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace testutil {

// The tests' HTTPS update server (update_server.py) on 127.0.0.1 with its own certificate
// authority, and the update signing key the program under test trusts (test builds read
// it from BREVINDO_TEST_UPDATE_KEY). Starting it also makes this process trust the CA.
class UpdateServer {
public:
    UpdateServer();
    ~UpdateServer();

    // Makes the keys and certificates and starts the server; false (and a reason) on failure.
    bool start(QString* error);

    QString baseUrl() const; // https://127.0.0.1:<port>/brevindo/
    QString fileUrl(const QString& name) const;
    QString caFile() const;
    QString publicKey() const { return m_publicKey; }
    QString dir() const { return m_dir.path(); }

    // The answers: see update_server.py. The signed manifest made by the last putInstaller
    // is answered too, unless `config` has a "manifest" entry of its own.
    void setConfig(const QJsonObject& config);
    // Offers `version`; its download document points at files/<file>.
    void offer(const QString& version, const QString& file = QStringLiteral("brevindo_1.0.3.deb"),
               const QString& changelog = {});
    enum class Signature { valid, none, tampered, otherKey };
    // Puts an installer under files/<name> and answers the manifest query with a manifest
    // of the chosen kind for it, of the last offered version (1.0.3 before any offer):
    // none = no manifest, tampered = the file changed after it was signed, otherKey = a
    // manifest signed with a key the program does not trust.
    void putInstaller(const QString& name, const QByteArray& content, Signature signature = Signature::valid);
    // A signed manifest envelope for files/<name> as it is now, with the given members.
    QByteArray signedManifest(const QString& name, const QString& version, const QString& os = QStringLiteral("linux"),
                              bool otherKey = false, int build = 3);
    QString signer() const;
    QString signingKeyFile() const;
    // Every request so far, oldest first; clearRequests forgets them.
    QJsonArray requests() const;
    void clearRequests();

private:
    bool run(const QString& program, const QStringList& args, QByteArray* out = nullptr);

    void writeConfig();

    QTemporaryDir m_dir;
    QJsonObject m_config;
    QString m_manifest; // the manifest answer's body, empty for none
    QString m_offeredVersion = QStringLiteral("1.0.3");
    QString m_publicKey;
    int m_port = 0;
    std::unique_ptr<QProcess> m_process;
};

} // namespace testutil
