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

    // The answers: see update_server.py.
    void setConfig(const QJsonObject& config);
    // Offers `version`; its download document points at files/<file>.
    void offer(const QString& version, const QString& file = QStringLiteral("brevindo_1.0.3.deb"),
               const QString& changelog = {});
    enum class Signature { valid, none, tampered, otherKey };
    // Puts an installer under files/<name>, with a signature of the chosen kind beside it.
    void putInstaller(const QString& name, const QByteArray& content, Signature signature = Signature::valid);
    // Every request so far, oldest first; clearRequests forgets them.
    QJsonArray requests() const;
    void clearRequests();

private:
    bool run(const QString& program, const QStringList& args, QByteArray* out = nullptr);

    QTemporaryDir m_dir;
    QString m_publicKey;
    int m_port = 0;
    std::unique_ptr<QProcess> m_process;
};

} // namespace testutil
