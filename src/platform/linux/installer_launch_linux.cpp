// Installing an update on Linux: the installer is a Debian package signed with our
// Ed25519 key (detached signature beside it) and handed to the system's package
// installer, started detached.
#include "platform/installer_launch.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#ifndef BREVINDO_UPDATE_PUBLIC_KEY
#define BREVINDO_UPDATE_PUBLIC_KEY ""
#endif

namespace platform {
namespace {

constexpr qsizetype kEd25519KeySize = 32;
constexpr qsizetype kEd25519SignatureSize = 64;

// The public half of the update signing key: 32 raw bytes, Base64, set at build time.
// Test builds may take it from the environment instead, so the tests sign with a key
// they make themselves; release builds never read it from anywhere but the program.
QByteArray publicKeyBase64()
{
#ifdef BREVINDO_TEST_HOOKS
    const QByteArray fromTest = qgetenv("BREVINDO_TEST_UPDATE_KEY");
    if (!fromTest.isEmpty())
        return fromTest;
#endif
    return QByteArray(BREVINDO_UPDATE_PUBLIC_KEY);
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

} // namespace

QString updateOsName()
{
    return QStringLiteral("linux");
}

QString installerFileName()
{
    return QStringLiteral("brevindo_update.deb");
}

QString updateDownloadFolder()
{
    // The temporary directory is shared by every user: a fixed file name there could be
    // planted or linked elsewhere by someone else. A folder of our own, mode 0700, that we
    // check is ours and not a link, keeps the installer out of other hands.
    const QString folder = QDir::tempPath() + QStringLiteral("/brevindo-updates-") + QString::number(::getuid());
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("não foi possível criar " + folder.toStdString() + ": " + std::strerror(errno));
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        throw std::runtime_error("não foi possível ler " + folder.toStdString() + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        throw std::runtime_error("pasta de download de atualizações insegura: " + folder.toStdString());
    return folder;
}

QString installerSuffix()
{
    return QStringLiteral(".deb");
}

std::optional<QString> verifyInstallerSignature(const QString& path)
{
    const auto key = QByteArray::fromBase64Encoding(publicKeyBase64().trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!key || key.decoded.size() != kEd25519KeySize)
        return QStringLiteral("nenhuma chave de assinatura de atualizações configurada neste programa");

    QFile sigFile(path + QStringLiteral(".sig"));
    if (!sigFile.open(QIODevice::ReadOnly))
        return QStringLiteral("instalador sem assinatura (%1)").arg(sigFile.fileName());
    const QByteArray signature = sigFile.read(kEd25519SignatureSize + 1);
    if (signature.size() != kEd25519SignatureSize)
        return QStringLiteral("assinatura do instalador malformada");

    QFile installer(path);
    if (!installer.open(QIODevice::ReadOnly))
        return QStringLiteral("instalador não pode ser lido: ") + installer.errorString();
    // Ed25519 signs the whole message in one pass; a mapping keeps a large package out of
    // the heap. An empty file cannot be mapped and is never a valid package anyway.
    if (installer.size() == 0)
        return QStringLiteral("instalador vazio");
    uchar* data = installer.map(0, installer.size());
    if (!data)
        return QStringLiteral("instalador não pode ser lido: ") + installer.errorString();

    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.decoded.constData()), kEd25519KeySize));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return QStringLiteral("verificação de assinatura indisponível");
    const int verdict = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                                         static_cast<size_t>(signature.size()), data, static_cast<size_t>(installer.size()));
    installer.unmap(data);
    if (verdict != 1)
        return QStringLiteral("assinatura do instalador inválida");
    return std::nullopt;
}

std::optional<QString> launchInstaller(const QString& path, const QStringList& packageInstaller)
{
    if (packageInstaller.isEmpty() || packageInstaller.first().isEmpty())
        return QStringLiteral("nenhum instalador de pacotes configurado");
    QStringList arguments = packageInstaller.mid(1);
    // Package installers read a bare name as a package to fetch; the absolute path makes
    // it the local file.
    arguments << QFileInfo(path).absoluteFilePath();
    qint64 pid = 0;
    if (!QProcess::startDetached(packageInstaller.first(), arguments, QString(), &pid))
        return QStringLiteral("não foi possível iniciar ") + packageInstaller.first();
    return std::nullopt;
}

} // namespace platform
