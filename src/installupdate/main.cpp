// brevindo-install-update: installs an update package as the administrator (started by
// pkexec, see the polkit action shipped with the package).
//
//   brevindo-install-update --manifest <Base64 of the signed manifest envelope>  < package
//
// The package arrives on standard input, never as a path: the agent that starts us runs
// as the user, and a file the user can write to could be swapped between any check and
// its use. The stream is copied into a folder only the administrator can write to, and
// everything is checked on that copy: the manifest's signature (our update key), that it
// is for this system and newer than this installed program, and the copy's size and
// SHA-256. Only then does the system's package installer get the copy.
//
// Exit status: 0 installed, 2 wrong use, 3 refused, 4 the package installer failed.
#include "updates/update_manifest.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef BREVINDO_VERSION
#define BREVINDO_VERSION "0.0.0"
#endif

namespace {

constexpr int kExitInstalled = 0;
constexpr int kExitUsage = 2;
constexpr int kExitRefused = 3;
constexpr int kExitInstallerFailed = 4;
// A manifest envelope is a few hundred bytes; an argument this long is not one.
constexpr qsizetype kMaxEnvelopeBase64 = 64 * 1024;

int refuse(const std::string& why)
{
    std::fprintf(stderr, "brevindo-install-update: recusado: %s\n", why.c_str());
    return kExitRefused;
}

std::string text(const QString& s)
{
    return s.toStdString();
}

// The administrator's own folder for packages being installed.
std::string installRoot()
{
#ifdef BREVINDO_TEST_HOOKS
    if (const char* test = std::getenv("BREVINDO_TEST_INSTALL_ROOT"); test && *test)
        return test;
#endif
    return "/var/lib/brevindo/updates";
}

// The system's package installer; the package path is appended.
std::vector<std::string> packageInstaller()
{
#ifdef BREVINDO_TEST_HOOKS
    if (const char* test = std::getenv("BREVINDO_TEST_APT_COMMAND"); test && *test)
        return {test};
#endif
    return {"/usr/bin/apt-get", "install", "-y", "--no-install-recommends"};
}

// Creates `path` (mode 0755) unless it exists, then insists it is a real folder of ours
// that nobody else can write to.
bool ensurePrivateFolder(const std::string& path, std::string* why)
{
    // The parents of the release folder are the system's; only the last step is made here.
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string parent = path.substr(0, slash);
        if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = "não foi possível criar " + parent + ": " + std::strerror(errno);
            return false;
        }
    }
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        *why = "não foi possível criar " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        *why = "não foi possível ler " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "pasta de instalação insegura: " + path;
        return false;
    }
    return true;
}

// Copies at most `limit` + 1 bytes of standard input into the new file `fd`; the count.
qint64 copyStdin(int fd, qint64 limit, QCryptographicHash& hash, std::string* why)
{
    std::vector<char> buffer(64 * 1024);
    qint64 total = 0;
    for (;;) {
        const qint64 want = std::min<qint64>(static_cast<qint64>(buffer.size()), limit + 1 - total);
        if (want <= 0)
            return total;
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), static_cast<size_t>(want));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *why = std::string("falha ao ler o pacote: ") + std::strerror(errno);
            return -1;
        }
        if (got == 0)
            return total;
        hash.addData(QByteArrayView(buffer.data(), got));
        for (ssize_t off = 0; off < got;) {
            const ssize_t put = ::write(fd, buffer.data() + off, static_cast<size_t>(got - off));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                *why = std::string("falha ao gravar a cópia: ") + std::strerror(errno);
                return -1;
            }
            off += put;
        }
        total += got;
    }
}

int runInstaller(const std::string& package)
{
    std::vector<std::string> command = packageInstaller();
    command.push_back(package);
    std::vector<char*> argv;
    for (std::string& part : command)
        argv.push_back(part.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return kExitInstallerFailed;
    if (pid == 0) {
        ::setenv("DEBIAN_FRONTEND", "noninteractive", 1);
        // The package installer must not read the rest of a stream meant for us.
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            ::dup2(devnull, STDIN_FILENO);
        ::execv(argv[0], argv.data());
        std::_Exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return kExitInstalled;
    std::fprintf(stderr, "brevindo-install-update: o instalador de pacotes falhou (%d)\n",
                 WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return kExitInstallerFailed;
}

} // namespace

int main(int argc, char** argv)
{
    ::umask(022);
    if (argc != 3 || std::strcmp(argv[1], "--manifest") != 0) {
        std::fputs("uso: brevindo-install-update --manifest MANIFESTO_BASE64 < PACOTE\n", stderr);
        return kExitUsage;
    }
#ifndef BREVINDO_TEST_HOOKS
    if (::geteuid() != 0)
        return refuse("precisa ser executado como administrador (pkexec)");
#endif
    const QByteArray encoded(argv[2]);
    if (encoded.size() > kMaxEnvelopeBase64)
        return refuse("manifesto grande demais");
    const auto envelope = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!envelope)
        return refuse("manifesto malformado");
    const auto verified = updates::verifyManifest(envelope.decoded, updates::signingKey());
    if (const QString* why = std::get_if<QString>(&verified))
        return refuse(text(*why));
    const UpdateManifest& manifest = std::get<UpdateManifest>(verified);
    if (manifest.os != QLatin1String("linux"))
        return refuse("manifesto para outro sistema (" + text(manifest.os) + ")");
    // This program is part of the installed package: its version is the installed one.
    const std::optional<int> order = updates::compareVersions(manifest.version, QStringLiteral(BREVINDO_VERSION));
    if (!order || *order <= 0)
        return refuse("a versão " + text(manifest.version) + " não é mais nova que a instalada (" BREVINDO_VERSION ")");

    std::string why;
    const std::string root = installRoot();
    if (!ensurePrivateFolder(root, &why))
        return refuse(why);
    std::string dirTemplate = root + "/install-XXXXXX";
    if (!::mkdtemp(dirTemplate.data()))
        return refuse(std::string("não foi possível criar a pasta da cópia: ") + std::strerror(errno));
    // Readable by the package installer's download user, writable by nobody but us.
    ::chmod(dirTemplate.c_str(), 0755);
    const std::string copy = dirTemplate + "/" + text(manifest.file);
    const auto cleanUp = [&] {
        ::unlink(copy.c_str());
        ::rmdir(dirTemplate.c_str());
    };

    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        cleanUp();
        return refuse(std::string("não foi possível criar a cópia: ") + std::strerror(errno));
    }
    QCryptographicHash streamed(QCryptographicHash::Sha256);
    const qint64 copied = copyStdin(fd, manifest.size, streamed, &why);
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (copied < 0 || !synced) {
        cleanUp();
        return refuse(why.empty() ? "falha ao gravar a cópia" : why);
    }
    if (copied != manifest.size) {
        cleanUp();
        return refuse(copied > manifest.size ? "o pacote é maior que o manifesto"
                                             : "o pacote é menor que o manifesto (" + std::to_string(copied) + " de " +
                                                   std::to_string(manifest.size) + " bytes)");
    }
    // Checked on the copy itself, the file the package installer will read.
    if (const std::optional<QString> mismatch = updates::checkFileAgainst(QString::fromStdString(copy), manifest)) {
        cleanUp();
        return refuse(text(*mismatch));
    }
    std::fprintf(stderr, "brevindo-install-update: instalando %s %s (build %lld)\n", manifest.file.toUtf8().constData(),
                 manifest.version.toUtf8().constData(), static_cast<long long>(manifest.build));
    const int result = runInstaller(copy);
    cleanUp();
    return result;
}
