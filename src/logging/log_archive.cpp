#include "logging/log_archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace logarchive {

namespace {

// Regular file, rw-r--r--, in the upper half of the external attributes as Unix tools read them.
constexpr zip_uint32_t kUnixRegular0644 = 0100644u;

std::string describe(zip_t* archive)
{
    return zip_strerror(archive);
}

struct Discard {
    void operator()(zip_t* archive) const
    {
        if (archive)
            zip_discard(archive);
    }
};

} // namespace

QStringList logFiles(const QString& directory)
{
    QStringList out;
    const QDir dir(directory);
    if (!dir.exists())
        return out;
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries)
        if (entry.absoluteFilePath().toLower().endsWith(QStringLiteral(".log")))
            out << entry.absoluteFilePath();
    return out;
}

void writeZip(const QStringList& files, const QString& zipPath)
{
    QFile::remove(zipPath);
    int openError = 0;
    std::unique_ptr<zip_t, Discard> archive(zip_open(QFile::encodeName(zipPath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &openError));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, openError);
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("não foi possível criar " + zipPath.toStdString() + ": " + text);
    }
    const time_t now = std::time(nullptr);
    for (const QString& path : files) {
        const QFileInfo info(path);
        // The length now: the logs keep being written while the archive is made, and an
        // entry must hold complete lines of one moment, not whatever a later read finds.
        const qint64 length = info.size();
        if (!info.isFile())
            throw std::runtime_error("arquivo de log desapareceu: " + path.toStdString());
        zip_source_t* source = nullptr;
        if (length > 0) {
            zip_error_t error;
            zip_error_init(&error);
            source = zip_source_file_create(QFile::encodeName(path).constData(), 0, length, &error);
            if (!source) {
                const std::string text = zip_error_strerror(&error);
                zip_error_fini(&error);
                throw std::runtime_error("não foi possível ler " + path.toStdString() + ": " + text);
            }
            zip_error_fini(&error);
        } else {
            // An empty file: libzip reads "to the end" for a zero length, so give it no file at all.
            source = zip_source_buffer(archive.get(), nullptr, 0, 0);
        }
        const QByteArray name = info.fileName().toUtf8();
        const zip_int64_t index = zip_file_add(archive.get(), name.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(source);
            throw std::runtime_error("não foi possível incluir " + path.toStdString() + ": " + describe(archive.get()));
        }
        const auto at = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 0) != 0
            || zip_file_set_mtime(archive.get(), at, now, 0) != 0
            || zip_file_set_external_attributes(archive.get(), at, 0, ZIP_OPSYS_UNIX, kUnixRegular0644 << 16) != 0)
            throw std::runtime_error("não foi possível preparar " + path.toStdString() + ": " + describe(archive.get()));
    }
    // zip_close writes everything (reading the files now) into a temporary file beside
    // the target and renames it into place.
    if (zip_close(archive.get()) != 0) {
        const std::string text = describe(archive.get());
        QFile::remove(zipPath);
        throw std::runtime_error("não foi possível gravar " + zipPath.toStdString() + ": " + text);
    }
    archive.release();
}

} // namespace logarchive
