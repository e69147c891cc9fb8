#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace platform {

// What the updater needs from the operating system to install a downloaded update: the
// name the update server knows this system by, the installer's file name, a check that the
// installer really comes from us, and a way to start it as a process of its own.

// The "os" field of the update server's queries ("linux", "windows-11").
QString updateOsName();
// Name of the downloaded installer in the download folder ("brevindo_update.deb", ".exe").
QString installerFileName();
// The folder downloaded installers are written to: a folder of the temporary directory
// that only this user can write to (created on first use). Throws std::runtime_error when
// it cannot be made or is not safely ours.
QString updateDownloadFolder();
// Lower-case suffix an installer must have to be installed automatically (".deb", ".exe").
QString installerSuffix();

// Who must have signed an installer: the signing certificate's subject and, when not empty,
// its SHA-1 thumbprint (hex). Settings "update_publisher_subject" and
// "update_publisher_thumbprint", with our own publisher (set at build time) as default.
struct InstallerPublisher {
    QString subject;
    QString thumbprint;
};
InstallerPublisher defaultInstallerPublisher();

// std::nullopt when the installer at `path` passes the system's own check; otherwise why it
// must not run. Never throws. On Windows this is the file's Authenticode signature, by
// `publisher`. On Linux the package is covered by the signed manifest, which the
// privileged installer checks again on its own copy: nothing more to do here.
std::optional<QString> verifyInstallerSignature(const QString& path, const InstallerPublisher& publisher = {});

// The command that installs a package on this system (program and leading arguments).
// On Linux: our privileged installer, started through pkexec.
QString defaultInstallerCommand();

// Starts the installer detached (it outlives this process). On Linux `packageInstaller`
// is the privileged installer's command: it gets the signed manifest `envelope` as an
// argument and reads the package from its standard input, so no path this user could
// change ever reaches a process of the administrator. Windows runs the installer itself
// and ignores the other two. std::nullopt when it started, otherwise why not.
std::optional<QString> launchInstaller(const QString& path, const QStringList& packageInstaller, const QByteArray& envelope);

} // namespace platform
