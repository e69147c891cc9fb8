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

// std::nullopt when the installer at `path` carries a valid signature of ours; otherwise
// why it must not run. Never throws. On Linux the signature is the detached Ed25519
// signature in `path` + ".sig"; on Windows the file's own Authenticode signature.
std::optional<QString> verifyInstallerSignature(const QString& path);

// Starts the installer detached (it outlives this process, no pipes to it). On Linux
// `packageInstaller` is the system package installer's command (program and leading
// arguments) and the package path is appended as its last argument; no shell is involved.
// Windows runs the installer itself and ignores `packageInstaller`.
// std::nullopt when it started, otherwise why not.
std::optional<QString> launchInstaller(const QString& path, const QStringList& packageInstaller);

} // namespace platform
