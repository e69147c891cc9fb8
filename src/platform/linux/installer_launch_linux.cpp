// Installing an update on Linux: the installer is a Debian package described by a signed
// manifest, handed to our privileged installer (pkexec), which checks it again and runs
// the system's package installer on its own copy.
#include "platform/installer_launch.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <QCoreApplication>

#include <stdexcept>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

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

InstallerPublisher defaultInstallerPublisher()
{
    return {};
}

std::optional<QString> verifyInstallerSignature(const QString&, const InstallerPublisher&)
{
    return std::nullopt;
}

QString defaultInstallerCommand()
{
    // pkexec runs only absolute paths, and the polkit action names this one.
    return QStringLiteral("pkexec ") + QCoreApplication::applicationDirPath() + QStringLiteral("/brevindo-install-update");
}

std::optional<QString> launchInstaller(const QString& path, const QStringList& packageInstaller, const QByteArray& envelope)
{
    if (packageInstaller.isEmpty() || packageInstaller.first().isEmpty())
        return QStringLiteral("nenhum instalador de pacotes configurado");
    QFile package(path);
    if (!package.exists())
        return QStringLiteral("instalador não encontrado: ") + path;
    QProcess process;
    process.setProgram(packageInstaller.first());
    process.setArguments(packageInstaller.mid(1) + QStringList{QStringLiteral("--manifest"), QString::fromLatin1(envelope.toBase64())});
    // The package goes in as a stream this process opened; the installer copies it into
    // its own folder before checking it.
    process.setStandardInputFile(QFileInfo(path).absoluteFilePath());
    qint64 pid = 0;
    if (!process.startDetached(&pid))
        return QStringLiteral("não foi possível iniciar ") + packageInstaller.first();
    return std::nullopt;
}

} // namespace platform
