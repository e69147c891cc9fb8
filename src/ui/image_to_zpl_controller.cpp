/*
 * Backs the image-to-ZPL page. chooseFile records a path and loads a display-sized picture in the
 * background. convert turns the file into ZPL text and a preview off the event loop, using the
 * current width, height, method and proportion settings. copy and saveTo hand the text to the
 * clipboard or to a file. Each choice bumps m_generation; background loads and conversions carry
 * the value they started with and drop their results if it has changed. The coroutines hold a
 * QPointer and touch no member after an await once the controller is gone.
 */
#include "ui/image_to_zpl_controller.h"

#include "async/off_loop.h"
#include "conversion/image_decoding.h"
#include "conversion/image_to_zpl.h"
#include "logging/crash_guard.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"

#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>

#include <stdexcept>

namespace {

// The category under which every failure of this page is logged.
const QString kCategory = QStringLiteral("image_to_zpl");
// The chosen picture is shown at most this tall; a smaller copy keeps the window light.
constexpr int kDisplayHeight = 400;

QString localPath(const QUrl& url)
{
    // A QUrl made from a bare path has no file scheme and is not a local file, so its string form
    // is used as the path.
    return url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::PreferLocalFile);
}

// What the worker hands back: the ZPL text and the preview of the resized image.
struct Conversion {
    QString zpl;
    QImage preview;
};

} // namespace

ImageToZplController::ImageToZplController(QObject* parent)
    : QObject(parent)
{
}

ImageToZplController::~ImageToZplController() = default;

QString ImageToZplController::fileName() const
{
    if (m_file.isEmpty())
        return {};
    // Windows paths name the file after the last backslash, others after the last slash.
    const qsizetype cut = std::max(m_file.lastIndexOf(QLatin1Char('\\')), m_file.lastIndexOf(QLatin1Char('/')));
    // Example: "C:\img\a.png" cuts at index 6 and gives "a.png". With no separator, both searches
    // give -1 and the whole path is returned.
    return m_file.mid(cut + 1);
}

QString ImageToZplController::dimensionsText() const
{
    // The dimensions are the converted preview's, not the source file's.
    if (m_preview.isNull())
        return {};
    return QStringLiteral("Dimensões: %1x%2 pixels").arg(m_preview.width()).arg(m_preview.height());
}

void ImageToZplController::chooseFile(const QUrl& file)
{
    try {
        const QString path = localPath(file);
        // An empty path leads to the error dialog, not to a silent no-op.
        if (path.isEmpty())
            throw std::runtime_error("nenhum arquivo informado");
        m_file = path;
        // Everything from the previous file is cleared before the new load starts, so no old
        // picture or result appears next to the new name.
        m_selectedImage = QImage();
        m_zpl.clear();
        m_preview = QImage();
        // Any older load or conversion still running will now see a different generation and
        // discard its result.
        const quint64 generation = ++m_generation;
        emit fileChanged();
        emit resultChanged();
        // Detached, so chooseFile returns before the picture is read.
        CrashGuard::detach(_loadSelectedImage(path, generation), QStringLiteral("ImageToZplPage._loadSelectedImage"));
    } catch (const std::exception& e) {
        const QString error = exceptionText(e);
        emit errorRaised(QStringLiteral("Erro ao selecionar imagem: ") + error);
        ErrorLogger::logError(kCategory, error, QStringLiteral("Erro ao selecionar imagem"));
    }
}

QCoro::Task<void> ImageToZplController::_loadSelectedImage(QString path, quint64 generation)
{
    // Protects against the controller being destroyed while the worker runs.
    QPointer<ImageToZplController> self(this);
    // The worker lambda captures only a copy of the path and touches no member.
    auto loading = offloop::runBlocking([path] {
        QFile file(path);
        // An unreadable file yields a null image, which shows as no picture rather than as an
        // error.
        if (!file.open(QIODevice::ReadOnly))
            return QImage();
        const QImage image = imagedecoding::decode(file.readAll());
        // Example: an image 1200 pixels tall becomes 400 tall, with its width scaled in
        // proportion; an image 300 tall is kept as decoded.
        if (image.isNull() || image.height() <= kDisplayHeight)
            return image;
        return image.scaledToHeight(kDisplayHeight, Qt::SmoothTransformation);
    });
    const QImage image = co_await loading;
    // A file chosen meanwhile wins.
    if (!self || generation != m_generation)
        co_return;
    // Only the current choice reaches this point, so m_file still equals path.
    m_selectedImage = image;
    emit fileChanged();
}

void ImageToZplController::setWidthText(const QString& text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    // toInt fails on text such as "12a"; surrounding spaces are trimmed first. Failed parses,
    // zero, negatives and the unchanged value are ignored, so settingsChanged fires only on a real
    // change.
    if (!ok || value <= 0 || value == m_width)
        return;
    m_width = value;
    emit settingsChanged();
}

void ImageToZplController::setHeightText(const QString& text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok || value <= 0 || value == m_height)
        return;
    m_height = value;
    emit settingsChanged();
}

void ImageToZplController::setMethod(const QString& method)
{
    // Any value other than exactly "Z64" becomes "ASCII", including "z64" and empty text.
    const QString value = method == QLatin1String("Z64") ? method : QStringLiteral("ASCII");
    if (value == m_method)
        return;
    m_method = value;
    emit settingsChanged();
}

void ImageToZplController::setKeepProportions(bool keep)
{
    if (keep == m_keepProportions)
        return;
    m_keepProportions = keep;
    emit settingsChanged();
}

void ImageToZplController::convert()
{
    // The QPointer is a parameter of the coroutine lambda, so it is copied into the coroutine
    // frame. A lambda capture would dangle once the temporary lambda object is destroyed.
    CrashGuard::detach([](QPointer<ImageToZplController> self) -> QCoro::Task<void> {
        if (self)
            co_await self->_convert();
    }(this),
                       QStringLiteral("ImageToZplPage._convert"));
}

QCoro::Task<bool> ImageToZplController::_convert()
{
    // With no file, or while a conversion runs, nothing is done and false is returned.
    if (m_file.isEmpty() || m_converting)
        co_return false;
    QPointer<ImageToZplController> self(this);
    m_converting = true;
    emit convertingChanged();
    // The settings are copied before the await, so edits made during a conversion apply only to
    // the next one. With keepProportions no height is passed.
    const QString path = m_file;
    const std::string method = m_method.toStdString();
    const int width = m_width;
    const std::optional<int> height = m_keepProportions ? std::nullopt : std::optional<int>(m_height);
    // Compared after the await to detect a file chosen in the meantime.
    const quint64 generation = m_generation;
    std::optional<QString> failure;
    Conversion result;
    try {
        // Reading, decoding, resizing and encoding all leave the event loop.
        auto work = offloop::run([path, method, width, height] {
            // The format comes from the file name, not from the file's bytes.
            const QByteArray format = imagetozpl::formatForFileName(path);
            QFile file(path);
            // Unlike the display load, an unreadable file is an error here, reported with the
            // file's own message.
            if (!file.open(QIODevice::ReadOnly))
                throw std::runtime_error(file.errorString().toStdString());
            const RgbaImage resized = imagetozpl::resize(imagetozpl::decode(file.readAll(), format), width, height);
            Conversion out;
            out.zpl = QString::fromStdString(imagetozpl::encode(resized, method));
            out.preview = imagetozpl::preview(resized);
            return out;
        });
        result = co_await work;
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    } catch (...) {
        // Exceptions of any other type also become a failure, so the converting state is still
        // cleared below.
        failure = QStringLiteral("erro desconhecido");
    }
    if (failure)
        ErrorLogger::logError(kCategory, failure, QStringLiteral("Erro na conversão"));
    // With the controller gone, only the outcome is returned and no member is touched.
    if (!self)
        co_return !failure;
    // The converting flag is cleared before the generation test, so even a stale conversion ends
    // the converting state.
    m_converting = false;
    emit convertingChanged();
    if (failure) {
        emit errorRaised(QStringLiteral("Erro na conversão: ") + *failure);
        co_return false;
    }
    // Another file was chosen while this one converted: its result does not belong to it.
    if (generation != m_generation)
        co_return false;
    m_zpl = result.zpl;
    m_preview = result.preview;
    emit resultChanged();
    co_return true;
}

void ImageToZplController::copy()
{
    // There is nothing to copy before a successful conversion.
    if (m_zpl.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(m_zpl);
    emit notice(QStringLiteral("Código ZPL copiado para a área de transferência!"), QStringLiteral("success"));
}

QUrl ImageToZplController::suggestedSaveFile() const
{
    // Falls back to the home folder when the platform reports no documents location.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    return QUrl::fromLocalFile(folder + QStringLiteral("/converted.zpl"));
}

void ImageToZplController::saveTo(const QUrl& file)
{
    // localPath converts the URL before the coroutine starts, and the path is passed into its
    // frame by value.
    CrashGuard::detach([](QPointer<ImageToZplController> self, QString path) -> QCoro::Task<void> {
        if (self)
            co_await self->_saveTo(path);
    }(this, localPath(file)),
                       QStringLiteral("ImageToZplPage._saveTo"));
}

QCoro::Task<bool> ImageToZplController::_saveTo(QString path)
{
    // An empty path means the save dialog gave no usable URL.
    if (m_zpl.isEmpty() || path.isEmpty())
        co_return false;
    QPointer<ImageToZplController> self(this);
    // Converted to UTF-8 before the work leaves the event loop; the worker gets only this byte
    // copy.
    const QByteArray bytes = m_zpl.toUtf8();
    std::optional<QString> failure;
    try {
        auto writing = offloop::runBlocking([path, bytes] {
            // Written aside and renamed: a failed save never leaves half a label behind.
            QSaveFile file(path);
            // The steps run in order and stop at the first failure; comparing the written count
            // catches a short write. Without a commit, QSaveFile discards its temporary file.
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush() || !file.commit())
                return std::optional<QString>(file.errorString());
            return std::optional<QString>();
        });
        // The worker's optional error text becomes the failure directly, and an exception from the
        // wait itself lands in failure too.
        failure = co_await writing;
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    }
    if (failure)
        ErrorLogger::logError(kCategory, failure, QStringLiteral("Erro ao salvar arquivo ZPL"));
    if (!self)
        co_return !failure;
    if (failure) {
        emit errorRaised(QStringLiteral("Erro ao salvar arquivo: ") + *failure);
        co_return false;
    }
    emit notice(QStringLiteral("Arquivo salvo: ") + path, QStringLiteral("success"));
    co_return true;
}
