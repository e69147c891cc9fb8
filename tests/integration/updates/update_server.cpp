/*
 * Runs a local HTTPS update server as a Python child process for integration tests and drives it
 * through files in a scratch directory. start() builds a test PKI with a shell script, exports the
 * signing public key and the CA (as environment variables and in Qt's default SSL configuration),
 * launches the server script, and reads its port from the first output line. offer() and
 * putInstaller() together write config.json with the version, download and manifest responses.
 * putInstaller signs with the version given to the last offer(), so the order of these calls
 * matters. requests() reads back requests.log from the same directory as one JSON object per line.
 */
#include "update_server.h"

#include "support/test_util.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>

namespace testutil {

namespace {

// /usr/bin/python3 is preferred when present; otherwise the first python3 found in PATH is used,
// or an empty string if there is none.
QString python()
{
    // The distribution's interpreter, whatever version managers sit earlier in PATH.
    if (QFile::exists(QStringLiteral("/usr/bin/python3")))
        return QStringLiteral("/usr/bin/python3");
    return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

// Helper scripts are loaded from the source tree, not the build directory.
QString supportScript(const QString& name)
{
    return sourceDir() + QStringLiteral("/tests/integration/updates/") + name;
}

// Returns true only if the file opened and every byte was written.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

UpdateServer::UpdateServer() = default;

// Kills the server and waits up to 5 s, so the process and its port do not outlive the tests.
UpdateServer::~UpdateServer()
{
    if (m_process) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

// Runs a program to completion within 60 s. A timeout, crash or nonzero exit logs stderr and
// returns false. Stdout is copied only on success and only when out is non-null.
bool UpdateServer::run(const QString& program, const QStringList& args, QByteArray* out)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), p.readAllStandardError().constData());
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return true;
}

bool UpdateServer::start(QString* error)
{
    // files/ holds the installers served under the /files/ path that fileUrl builds.
    QDir(m_dir.path()).mkpath(QStringLiteral("files"));
    QByteArray pub;
    // The PKI script receives the scratch directory and the signer script path; whatever it prints
    // on stdout is taken as the public key.
    if (!run(QStringLiteral("bash"),
             {supportScript(QStringLiteral("make_test_pki.sh")), m_dir.path(), sourceDir() + QStringLiteral("/scripts/sign-update.sh")},
             &pub)) {
        *error = QStringLiteral("make_test_pki.sh failed");
        return false;
    }
    m_publicKey = QString::fromLatin1(pub.trimmed());
    // Processes started after this point, such as agents and the install helper, inherit the key
    // from the environment.
    qputenv("BREVINDO_TEST_UPDATE_KEY", m_publicKey.toLatin1());
    // Child agents trust the CA through OpenSSL's own variable; this process through Qt's
    // default configuration.
    qputenv("SSL_CERT_FILE", caFile().toUtf8());
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(QSslCertificate::fromPath(caFile()));
    QSslConfiguration::setDefaultConfiguration(ssl);

    m_process = std::make_unique<QProcess>();
    m_process->start(python(), {supportScript(QStringLiteral("update_server.py")), m_dir.path(),
                                m_dir.filePath(QStringLiteral("server.pem")), m_dir.filePath(QStringLiteral("server.key"))});
    if (!m_process->waitForStarted(10000)) {
        *error = QStringLiteral("python3 did not start");
        return false;
    }
    QByteArray line;
    // Reads until a complete line arrives and takes its second space-separated field as the port,
    // e.g. "x 43121" gives 43121. A missing or non-numeric field gives 0, so start returns false.
    while (!line.contains('\n')) {
        if (!m_process->waitForReadyRead(15000)) {
            *error = QStringLiteral("update server did not report its port: ") + QString::fromUtf8(m_process->readAllStandardError());
            return false;
        }
        line += m_process->readAllStandardOutput();
    }
    m_port = line.trimmed().split(' ').value(1).toInt();
    return m_port > 0;
}

QString UpdateServer::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1/brevindo/").arg(m_port);
}

QString UpdateServer::fileUrl(const QString& name) const
{
    return QStringLiteral("https://127.0.0.1:%1/files/%2").arg(m_port).arg(name);
}

QString UpdateServer::caFile() const
{
    return m_dir.filePath(QStringLiteral("ca.pem"));
}

QString UpdateServer::signer() const
{
    return sourceDir() + QStringLiteral("/scripts/sign-update.sh");
}

QString UpdateServer::signingKeyFile() const
{
    return m_dir.filePath(QStringLiteral("sign.key"));
}

void UpdateServer::writeConfig()
{
    // The manifest entry is added only if the config lacks one and a manifest exists, so
    // Signature::none publishes no manifest at all.
    QJsonObject config = m_config;
    if (!config.contains(QStringLiteral("manifest")) && !m_manifest.isEmpty())
        config[QStringLiteral("manifest")] = QJsonObject{{"status", 200}, {"body", m_manifest}};
    writeFile(m_dir.filePath(QStringLiteral("config.json")), QJsonDocument(config).toJson());
}

void UpdateServer::setConfig(const QJsonObject& config)
{
    m_config = config;
    writeConfig();
}

// Replaces the whole config, so earlier entries are dropped, but writeConfig re-adds the current
// manifest. Both bodies are compact JSON strings.
void UpdateServer::offer(const QString& version, const QString& file, const QString& changelog)
{
    QJsonObject versionBody{{"version", version}};
    if (!changelog.isEmpty())
        versionBody["changelog"] = changelog;
    const QJsonObject download{{"success", true}, {"download_url", fileUrl(file)}};
    m_offeredVersion = version;
    setConfig(QJsonObject{
        {"version", QJsonObject{{"status", 200}, {"body", QString::fromUtf8(QJsonDocument(versionBody).toJson(QJsonDocument::Compact))}}},
        {"download", QJsonObject{{"status", 200}, {"body", QString::fromUtf8(QJsonDocument(download).toJson(QJsonDocument::Compact))}}},
    });
}

// The alternate key is generated once into other.key and reused by later calls. If the signer
// fails, out stays empty and an empty array is returned.
QByteArray UpdateServer::signedManifest(const QString& name, const QString& version, const QString& os, bool otherKey, int build)
{
    QString key = signingKeyFile();
    if (otherKey) {
        key = m_dir.filePath(QStringLiteral("other.key"));
        if (!QFile::exists(key))
            run(QStringLiteral("bash"), {signer(), QStringLiteral("keygen"), key});
    }
    QByteArray out;
    // Signs the file already stored in files/, so the content must be written before this call, as
    // putInstaller does.
    run(QStringLiteral("bash"), {signer(), QStringLiteral("manifest"), key, m_dir.filePath(QStringLiteral("files/") + name), version,
                                 QString::number(build), os},
        &out);
    return out.trimmed();
}

void UpdateServer::putInstaller(const QString& name, const QByteArray& content, Signature signature)
{
    const QString path = m_dir.filePath(QStringLiteral("files/") + name);
    writeFile(path, content);
    switch (signature) {
    case Signature::none:
        m_manifest.clear();
        break;
    case Signature::valid:
        m_manifest = QString::fromUtf8(signedManifest(name, m_offeredVersion));
        break;
    // For example, a 50,024-byte payload has byte 25,012 XORed with 1 after signing, so the digest
    // no longer matches the manifest.
    case Signature::tampered: {
        // Signed as made, then changed on the way: one byte differs.
        m_manifest = QString::fromUtf8(signedManifest(name, m_offeredVersion));
        QByteArray changed = content;
        changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
        writeFile(path, changed);
        break;
    }
    case Signature::otherKey:
        m_manifest = QString::fromUtf8(signedManifest(name, m_offeredVersion, QStringLiteral("linux"), true));
        break;
    }
    writeConfig();
}

// A missing log yields an empty array. Blank lines are skipped, and a line that is not valid JSON
// adds an empty object.
QJsonArray UpdateServer::requests() const
{
    QJsonArray all;
    QFile f(m_dir.filePath(QStringLiteral("requests.log")));
    if (!f.open(QIODevice::ReadOnly))
        return all;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            all.append(QJsonDocument::fromJson(line).object());
    return all;
}

void UpdateServer::clearRequests()
{
    QFile::remove(m_dir.filePath(QStringLiteral("requests.log")));
}

} // namespace testutil
