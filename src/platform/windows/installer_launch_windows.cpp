// Installing an update on Windows: the installer is an executable whose Authenticode
// signature the system's trust service must accept before it is started on its own.
#include "platform/installer_launch.h"
#include "platform/windows/authenticode.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <windows.h>
#include <winerror.h>

#include <string>

namespace platform {

QString updateOsName()
{
    return QStringLiteral("windows-11");
}

QString installerFileName()
{
    return QStringLiteral("brevindo_update.exe");
}

QString updateDownloadFolder()
{
    // %TEMP% is already the user's own folder on Windows.
    return QDir::tempPath();
}

QString installerSuffix()
{
    return QStringLiteral(".exe");
}

std::optional<QString> verifyInstallerSignature(const QString& path)
{
    const std::wstring file = QFileInfo(path).absoluteFilePath().toStdWString();
    const long status = win::verifyAuthenticode(file.c_str());
    if (status == ERROR_SUCCESS)
        return std::nullopt;
    if (status == TRUST_E_NOSIGNATURE)
        return QStringLiteral("instalador sem assinatura");
    return QStringLiteral("assinatura do instalador inválida (0x%1)").arg(static_cast<quint32>(status), 8, 16, QLatin1Char('0'));
}

std::optional<QString> launchInstaller(const QString& path, const QStringList&)
{
    // No arguments and no pipes: the installer runs on its own and outlives this process.
    qint64 pid = 0;
    if (!QProcess::startDetached(QFileInfo(path).absoluteFilePath(), {}, QString(), &pid))
        return QStringLiteral("não foi possível iniciar o instalador");
    return std::nullopt;
}

} // namespace platform
