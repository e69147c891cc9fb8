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

#ifndef BREVINDO_WINDOWS_PUBLISHER_SUBJECT
#define BREVINDO_WINDOWS_PUBLISHER_SUBJECT ""
#endif
#ifndef BREVINDO_WINDOWS_PUBLISHER_THUMBPRINT
#define BREVINDO_WINDOWS_PUBLISHER_THUMBPRINT ""
#endif

InstallerPublisher defaultInstallerPublisher()
{
    return {QStringLiteral(BREVINDO_WINDOWS_PUBLISHER_SUBJECT), QStringLiteral(BREVINDO_WINDOWS_PUBLISHER_THUMBPRINT)};
}

std::optional<QString> verifyInstallerSignature(const QString& path, const InstallerPublisher& publisher)
{
    const std::wstring file = QFileInfo(path).absoluteFilePath().toStdWString();
    const win::AuthenticodeResult result = win::verifyAuthenticode(file.c_str());
    if (result.status == TRUST_E_NOSIGNATURE)
        return QStringLiteral("instalador sem assinatura");
    if (result.status != ERROR_SUCCESS)
        return QStringLiteral("assinatura do instalador inválida (0x%1)").arg(static_cast<quint32>(result.status), 8, 16, QLatin1Char('0'));
    // Any publisher with a trusted certificate passes the system's check; only ours may
    // install over this program.
    if (publisher.subject.isEmpty())
        return QStringLiteral("nenhum editor esperado configurado para o instalador");
    if (!win::isExpectedPublisher(result, publisher.subject.toStdWString(), publisher.thumbprint.toStdWString()))
        return QStringLiteral("instalador assinado por outro editor (%1, %2)")
            .arg(QString::fromStdWString(result.subject), QString::fromStdWString(result.thumbprint));
    return std::nullopt;
}

QString defaultInstallerCommand()
{
    // The installer is an executable of its own: nothing starts it.
    return {};
}

std::optional<QString> launchInstaller(const QString& path, const QStringList&, const QByteArray&)
{
    // No arguments and no pipes: the installer runs on its own and outlives this process.
    qint64 pid = 0;
    if (!QProcess::startDetached(QFileInfo(path).absoluteFilePath(), {}, QString(), &pid))
        return QStringLiteral("não foi possível iniciar o instalador");
    return std::nullopt;
}

} // namespace platform
