/*
 * Turns client data (image files and PDFs) into printer output: ZPL text, PPLA jobs, PCX files and
 * PNG previews. Each image conversion reserves memory from the shared ConversionBudget and decodes
 * on a worker. It then encodes through the ZPL or PPLA generator, or straight to PCX. The PDF
 * conversions open the document and render its pages one at a time through a shared PdfRasterizer,
 * and encode each page to PCX and PNG. Print offsets come from the fixed calibration or from the
 * default printer. A text that cannot be read becomes zero, and a failure while reading them is
 * logged and becomes zero. The cancel token is checked at the stage boundaries.
 */
#include "conversion/api_service.h"

#include "async/off_loop.h"
#include "conversion/conversion_budget.h"
#include "conversion/conversion_error.h"
#include "conversion/image_decoding.h"
#include "conversion/pdf_rasterizer.h"
#include "conversion/pdf_worker_pool.h"
#include "conversion/raster_pipeline.h"
#include "label/pcx_encoder.h"
#include "label/zpl_gfa.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "logging/log_output.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "settings/support_folder.h"

#include <QDir>
#include <QElapsedTimer>

#include <cmath>
#include <exception>
#include <stdexcept>

namespace {

const QString kCategory = QStringLiteral("api_service");
const QString kNoPages = QStringLiteral("No pages found in PDF or failed to process");

// Elapsed milliseconds as text, for the timing log lines.
QString ms(const QElapsedTimer& timer)
{
    return QString::number(timer.elapsed());
}

// The encoder's timing lines go to the application log; it calls this from its worker.
LabelLogSink zplLogSink()
{
    // Maps each LabelLogLevel to the AppLogger call of the same level; console lines skip the log
    // and go to printConsoleLine.
    return [](LabelLogLevel level, const std::string& category, const std::string& message) {
        const QString cat = QString::fromStdString(category);
        const QString text = QString::fromStdString(message);
        switch (level) {
        case LabelLogLevel::debug:
            AppLogger::d(text, cat);
            break;
        case LabelLogLevel::info:
            AppLogger::i(text, cat);
            break;
        case LabelLogLevel::warn:
            AppLogger::w(text, cat);
            break;
        case LabelLogLevel::error:
            AppLogger::e(text, std::nullopt, cat);
            break;
        case LabelLogLevel::console:
            printConsoleLine(text);
            break;
        }
    };
}

// An operator-typed decimal: "1,5" and "1.5" both read as 1.5. Absent when the text is
// missing or is not a number; the value may be infinite or NaN ("inf", "nan").
std::optional<double> parseDecimal(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    QString t = text->trimmed();
    t.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double value = t.toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

struct DecodedImage {
    std::shared_ptr<const RgbaImage> rgba; // null when nothing could decode the data
    bool png = false;                       // the PNG decoder produced it
    imagedecoding::DecodeError error;       // why, when rgba is null
};

// A valid picture above the pixel limit is refused with its size and the limit, so the
// client learns why instead of reading "unsupported format".
void refuseOversized(const imagedecoding::DecodeError& error)
{
    // Any other kind of failure returns here, and the caller throws its generic unsupported-format
    // message instead.
    if (error.kind != imagedecoding::DecodeError::Kind::tooLarge)
        return;
    const QSize size = error.size;
    // Megapixels are in binary units: a 2048 x 2048 picture gives 4194304 / 1048576 = 4.0, printed
    // with a decimal comma as "4,0".
    const double megapixels = static_cast<double>(size.width()) * size.height() / (1024.0 * 1024.0);
    throw ConversionError(QStringLiteral("Imagem muito grande: %1 x %2 pixels, %3 megapixels (limite: %4 megapixels)")
                              .arg(size.width())
                              .arg(size.height())
                              .arg(QString::number(megapixels, 'f', 1).replace(QLatin1Char('.'), QLatin1Char(',')))
                              .arg(imagedecoding::kMaxImagePixels / (1024 * 1024)));
}

struct PageOutput {
    QByteArray pcx;
    QByteArray png;
    qint64 pcxMs = 0;
};

PageOutput encodePage(const QImage& page, int threshold)
{
    PageOutput out;
    QElapsedTimer timer;
    timer.start();
    // Only PCX encoding is timed; the PNG encoding that follows is not part of pcxMs.
    out.pcx = rasterpipeline::pagePcx(page, threshold);
    out.pcxMs = timer.elapsed();
    out.png = rasterpipeline::pngBytes(page);
    return out;
}

struct OpenedPdf {
    std::shared_ptr<PdfRasterizer> raster;
    int pages = 0;
};

} // namespace

QString ApiService::pcxOutputFolder()
{
    const QString folder = supportFolder() + QStringLiteral("/output_pcx");
    // mkpath also succeeds when the folder already exists, so this runs on every call; its result
    // is not checked.
    QDir().mkpath(folder);
    return folder;
}

// --- images -----------------------------------------------------------------------------

QCoro::Task<QByteArray> ApiService::convertBmpToPrinterProtocol(QByteArray bytes, QString protocol)
{
    // false limits decoding to the PNG and BMP decoders. No label size is passed, so a ZPL label
    // gets the default size.
    QByteArray out = co_await _convert(std::move(bytes), std::move(protocol), false, std::nullopt, std::nullopt);
    co_return out;
}

QCoro::Task<QByteArray> ApiService::convertImageToPrinterProtocol(QByteArray bytes, QString protocol,
                                                                  std::optional<double> labelHeightMm,
                                                                  std::optional<double> labelWidthMm)
{
    QByteArray out = co_await _convert(std::move(bytes), std::move(protocol), true, labelHeightMm, labelWidthMm);
    co_return out;
}

std::optional<QString> ApiService::labelSizeProblem(std::optional<double> widthMm, std::optional<double> heightMm)
{
    // Width is checked first, so when both sides are bad the message names the width. Absent sides
    // are skipped.
    for (const auto& [side, value] : {std::pair{"largura", widthMm}, std::pair{"altura", heightMm}}) {
        if (!value)
            continue;
        // The range is (0, 300]: 300 passes, while 300.1, 0, a negative value, NaN and infinity
        // are refused.
        if (!std::isfinite(*value) || *value <= 0 || *value > kMaxLabelMm)
            return QStringLiteral("A %1 da etiqueta deve ser maior que 0 e no máximo %2 mm (recebido: %3)")
                .arg(QString::fromLatin1(side))
                .arg(kMaxLabelMm)
                .arg(*value);
    }
    return std::nullopt;
}

void ApiService::_stopIfCancelled() const
{
    // Without a token the conversion can never be cancelled.
    if (m_cancelled && m_cancelled->load())
        throw ConversionError(QStringLiteral("Conversão cancelada: a requisição já foi respondida"));
}

QCoro::Task<QByteArray> ApiService::_convert(QByteArray bytes, QString protocol, bool autoDetect,
                                             std::optional<double> labelHeightMm, std::optional<double> labelWidthMm)
{
    // Validated before any memory is reserved, so a bad size is refused without waiting on the
    // budget.
    if (const std::optional<QString> problem = labelSizeProblem(labelWidthMm, labelHeightMm))
        throw ConversionError(*problem);
    // Memory for the decoded pixels (the header tells how much) and for the label-sized
    // pixels they are fitted to, which can be far more than a small picture's.
    const bool zpl = protocol.compare(QLatin1String("zpl"), Qt::CaseInsensitive) == 0;
    const std::int64_t cost = ConversionBudget::imageCost(bytes)
                              + (zpl ? ConversionBudget::labelCost(labelWidthMm.value_or(100.0), labelHeightMm.value_or(50.0)) : 0);
    // Checked on both sides of the reservation, because the wait for memory can be long and the
    // request may have been answered meanwhile.
    _stopIfCancelled();
    // The reservation is held in a local for the rest of the coroutine, including while it throws.
    const ConversionBudget::Reservation memory = co_await ConversionBudget::instance().reserve(cost);
    _stopIfCancelled();
    QElapsedTimer total;
    total.start();
    // The size is taken before bytes is moved into the worker's lambda.
    const qsizetype size = bytes.size();
    // Auto-detect passes an empty format list; otherwise only "png" then "bmp" are tried.
    auto decoding = offloop::run([bytes = std::move(bytes), autoDetect] {
        DecodedImage result;
        std::optional<imagedecoding::DecodedRgba> decoded =
            autoDetect ? imagedecoding::decodeRgba(bytes, {}, &result.error)
                       : imagedecoding::decodeRgba(bytes, {QByteArrayLiteral("png"), QByteArrayLiteral("bmp")}, &result.error);
        if (decoded) {
            // The png flag only feeds the debug line below.
            result.png = decoded->format == "png";
            result.rgba = std::make_shared<const RgbaImage>(std::move(decoded->pixels));
        }
        return result;
    });
    DecodedImage decoded = co_await decoding;

    if (autoDetect) {
        AppLogger::d(QStringLiteral("[api] Decodificando imagem (auto-detect) para ") + protocol + QStringLiteral(" size=")
                         + QString::number(size) + QStringLiteral("B decoded=")
                         + (decoded.rgba ? QStringLiteral("true") : QStringLiteral("false")),
                     kCategory);
    } else {
        AppLogger::d(QStringLiteral("[api] Decodificando imagem para ") + protocol + QStringLiteral(" size=")
                         + QString::number(size) + QStringLiteral("B formato=")
                         + (decoded.png ? QStringLiteral("png") : QStringLiteral("bmp?")),
                     kCategory);
    }
    // refuseOversized throws only for a too-large picture; any other decode failure falls through
    // to the next check.
    if (!decoded.rgba)
        refuseOversized(decoded.error);
    if (!decoded.rgba)
        throw ConversionError(autoDetect
                                  ? QStringLiteral("Não foi possível decodificar a imagem. Formatos suportados: PNG, BMP, WEBP.")
                                  : QStringLiteral("Não foi possível decodificar a imagem. Formatos suportados: PNG, BMP."));
    AppLogger::i(QStringLiteral("[api] Decodificação concluída em ") + ms(total) + QStringLiteral("ms (")
                     + QString::number(decoded.rgba->width) + QLatin1Char('x') + QString::number(decoded.rgba->height)
                     + QLatin1Char(')'),
                 kCategory);

    // Dispatch is on the lower-cased protocol, so "ZPL" and "Zpl" are accepted, while the refusal
    // message repeats the client's original text.
    const QString lower = protocol.toLower();
    _stopIfCancelled();
    QElapsedTimer generation;
    generation.start();
    QByteArray out;
    // The pixels go with the generator, which lets them go as soon as it has its own copy.
    if (lower == QLatin1String("zpl"))
        out = co_await _generateZpl(std::move(decoded.rgba), labelHeightMm, labelWidthMm);
    else if (lower == QLatin1String("ppla"))
        out = co_await _generatePpla(std::move(decoded.rgba));
    else
        throw ConversionError(QStringLiteral("Protocolo de impressora não suportado: ") + protocol);

    const QString upper = lower.toUpper();
    AppLogger::i(QStringLiteral("[api] ") + upper + QStringLiteral(" gerado em ") + ms(generation) + QStringLiteral("ms len=")
                     + QString::number(out.size()) + QLatin1Char('B'),
                 kCategory);
    AppLogger::i((autoDetect ? QStringLiteral("[api] Total Image→") : QStringLiteral("[api] Total BMP→")) + upper
                     + QLatin1Char(' ') + ms(total) + QStringLiteral("ms"),
                 kCategory);
    co_return out;
}

QCoro::Task<QByteArray> ApiService::_generateZpl(std::shared_ptr<const RgbaImage> image,
                                                 std::optional<double> labelHeightMm,
                                                 std::optional<double> labelWidthMm)
{
    // The offsets are read before the timer starts, so the ZPL timing covers preparation and
    // encoding only.
    const ZplOffsetsMm offsets = co_await _getZplOffsetsMmFromPrefs();
    QElapsedTimer timer;
    timer.start();
    // The job shares the decoded pixels (nobody changes them any more): a copy here would be
    // made on the event loop, hundreds of milliseconds for a 64-megapixel picture.
    auto job = ZplGfa::prepareShared(std::move(image), labelWidthMm, labelHeightMm, offsets.horizontal, offsets.vertical,
                                     zplLogSink());
    // The prepared job runs on a worker; the event loop only awaits its text.
    auto encoding = offloop::run(std::move(job));
    const std::string text = co_await encoding;
    AppLogger::i(QStringLiteral("[api] ZplGfa.encodeAsync levou ") + ms(timer) + QStringLiteral("ms"), kCategory);
    co_return QByteArray::fromStdString(text);
}

QCoro::Task<QByteArray> ApiService::_generatePpla(std::shared_ptr<const RgbaImage> image)
{
    auto pcxEncoding = offloop::run([image = std::move(image)] {
        // The worker makes its own copy because toBlackAndWhite changes pixels in place and the
        // shared image is const.
        RgbaImage blackWhite = *image;
        rasterpipeline::toBlackAndWhite(blackWhite);
        return PcxEncoder::encodePcx1Bpp(blackWhite, true, 128);
    });
    const std::vector<std::uint8_t> pcx = co_await pcxEncoding;
    // The offsets are read only after encoding has finished.
    const PplaCoords coords = co_await _getPplaCoordsFromPrefs();
    co_return rasterpipeline::toByteArray(PplaJob::build(pcx, PplaJob::generatorHeader(), coords));
}

// --- offsets ----------------------------------------------------------------------------

std::pair<std::optional<QString>, std::optional<QString>> ApiService::_readOffsetTexts() const
{
    // A fixed calibration always wins, and the printer store is never touched then.
    if (m_calibration)
        return {m_calibration->left, m_calibration->right};
    PrinterService& printers = PrinterService::instance();
    // The printers command of another process may have changed the default printer.
    printers.reloadFromStore();
    // With no default printer, readCalibration is asked for an empty address.
    const QString address = printers.defaultPrinter() ? printers.defaultPrinter()->address : QString();
    const PrintCalibration texts = PrinterService::readCalibration(address);
    return {texts.left, texts.right};
}

QCoro::Task<ZplOffsetsMm> ApiService::_getZplOffsetsMmFromPrefs()
{
    ZplOffsetsMm offsets;
    try {
        const auto [left, right] = _readOffsetTexts();
        // A value that is not a usable number (abc, inf) counts as no offset.
        const std::optional<double> horizontal = parseDecimal(left);
        const std::optional<double> vertical = parseDecimal(right);
        // "inf" parses to infinity, so isfinite rejects it and the offset is 0.0. "-2,5" gives
        // -2.5.
        offsets.horizontal = horizontal && std::isfinite(*horizontal) ? *horizontal : 0.0;
        offsets.vertical = vertical && std::isfinite(*vertical) ? *vertical : 0.0;
    } catch (const std::exception& e) {
        ErrorLogger::logError(kCategory, exceptionText(e), QStringLiteral("Erro ao obter offsets ZPL de prefs"));
        offsets = ZplOffsetsMm{};
    } catch (...) {
        ErrorLogger::logError(kCategory, std::nullopt, QStringLiteral("Erro ao obter offsets ZPL de prefs"));
        offsets = ZplOffsetsMm{};
    }
    co_return offsets;
}

QCoro::Task<PplaCoords> ApiService::_getPplaCoordsFromPrefs()
{
    PplaCoords coords;
    try {
        const auto [left, right] = _readOffsetTexts();
        // Unlike the ZPL path, infinite values pass through here, and coordsFromMm's refusal is
        // turned into an exception.
        const double horizontal = parseDecimal(left).value_or(0.0);
        const double vertical = parseDecimal(right).value_or(0.0);
        const std::optional<PplaCoords> converted = PplaJob::coordsFromMm(horizontal, vertical);
        // The thrown error is caught just below, so the caller still gets zero coordinates, with
        // the reason in the error log.
        if (!converted)
            throw std::runtime_error("offset de impressão não é um número finito");
        coords = *converted;
    } catch (const std::exception& e) {
        ErrorLogger::logError(kCategory, exceptionText(e), QStringLiteral("Erro ao obter coordenadas PPLA de prefs"));
        coords = PplaCoords{};
    } catch (...) {
        ErrorLogger::logError(kCategory, std::nullopt, QStringLiteral("Erro ao obter coordenadas PPLA de prefs"));
        coords = PplaCoords{};
    }
    co_return coords;
}

// --- PCX and PPLA -----------------------------------------------------------------------

QCoro::Task<QByteArray> ApiService::convertImageToPcx(QByteArray bytes)
{
    QByteArray out = co_await _imageToPcx(std::move(bytes), false);
    co_return out;
}

QCoro::Task<QByteArray> ApiService::convertPngToPcx(QByteArray bytes)
{
    QByteArray out = co_await _imageToPcx(std::move(bytes), true);
    co_return out;
}

QCoro::Task<QByteArray> ApiService::_imageToPcx(QByteArray bytes, bool pngOnly)
{
    _stopIfCancelled();
    // The same budget as the protocol conversions, but with no label cost because nothing is
    // scaled to a label.
    const ConversionBudget::Reservation memory = co_await ConversionBudget::instance().reserve(ConversionBudget::imageCost(bytes));
    _stopIfCancelled();
    QElapsedTimer total;
    total.start();
    auto decoding = offloop::run([bytes = std::move(bytes), pngOnly] {
        DecodedImage result;
        std::optional<RgbaImage> pixels = imagedecoding::decodeOverWhite(
            bytes, pngOnly ? QList<QByteArray>{QByteArrayLiteral("png")} : QList<QByteArray>{}, &result.error);
        if (pixels)
            result.rgba = std::make_shared<const RgbaImage>(std::move(*pixels));
        return result;
    });
    const DecodedImage decoded = co_await decoding;
    // A copy of the shared pointer, which keeps the pixels alive for the encoding job below.
    const std::shared_ptr<const RgbaImage> image = decoded.rgba;
    if (!image)
        refuseOversized(decoded.error);
    if (!image)
        throw ConversionError(pngOnly ? QStringLiteral("Failed to decode PNG")
                                      : QStringLiteral("Não foi possível decodificar a imagem para PCX. Formatos "
                                                       "suportados: PNG, BMP, WEBP."));
    if (!pngOnly)
        AppLogger::d(QStringLiteral("[api] Image auto-detected ") + QString::number(image->width) + QLatin1Char('x')
                         + QString::number(image->height) + QStringLiteral(" for PCX"),
                     kCategory);
    // This is the last cancellation check; once encoding starts it runs to the end.
    _stopIfCancelled();
    QElapsedTimer encoding;
    encoding.start();
    // The lambda captures the shared pointer, so the worker reads the same pixels without copying
    // them.
    auto pcxEncoding = offloop::run([image] {
        return rasterpipeline::toByteArray(PcxEncoder::encodePcx1Bpp(*image, true, 128));
    });
    const QByteArray pcx = co_await pcxEncoding;
    if (pngOnly)
        AppLogger::i(QStringLiteral("[api] PNG→PCX gerado ") + QString::number(pcx.size()) + QStringLiteral("B (")
                         + QString::number(image->width) + QLatin1Char('x') + QString::number(image->height)
                         + QStringLiteral(") em ") + ms(encoding) + QStringLiteral("ms (total ") + ms(total)
                         + QStringLiteral("ms)"),
                     kCategory);
    else
        AppLogger::i(QStringLiteral("[api] Image→PCX gerado ") + QString::number(pcx.size()) + QStringLiteral("B em ")
                         + ms(encoding) + QStringLiteral("ms (total ") + ms(total) + QStringLiteral("ms)"),
                     kCategory);
    co_return pcx;
}

QCoro::Task<QByteArray> ApiService::wrapPcxIntoPpla(QByteArray pcx, std::optional<double> labelHeightMm,
                                                    std::optional<double> labelWidthMm)
{
    // The header takes the height first; absent sides default to 50 mm high and 100 mm wide.
    const PplaHeader header = PplaJob::labelSizedHeader(labelHeightMm.value_or(50.0), labelWidthMm.value_or(100.0));
    const PplaCoords coords = co_await _getPplaCoordsFromPrefs();
    co_return rasterpipeline::toByteArray(PplaJob::build(rasterpipeline::toVector(pcx), header, coords));
}

// --- PDF --------------------------------------------------------------------------------

QCoro::Task<QByteArray> ApiService::convertPdfToBmpMonochrome(QByteArray pdf)
{
    // Outside the catch-all below: a conversion refused for memory is not a blank label.
    const ConversionBudget::Reservation memory = co_await ConversionBudget::instance().reserve(ConversionBudget::pdfPageCost(203.0));
    // The handlers below only record the failure, so it is logged once, after all of them.
    std::optional<QString> error;
    bool notAPdf = false;
    try {
        // Opening and rendering happen in one worker job. A document without pages throws kNoPages
        // there, which ends in a blank label below.
        auto rendering = offloop::runWaiting([pdf = std::move(pdf)] {
            const PdfRasterizer raster(pdf);
            if (raster.pageCount() < 1)
                throw ConversionError(kNoPages);
            // 203 dpi matches the size the budget reserved for.
            return raster.renderPage(0, 203.0);
        });
        const QImage page = co_await rendering;
        auto encoding = offloop::run([page] { return rasterpipeline::monochromeBmp(page); });
        QByteArray bmp = co_await encoding;
        co_return bmp;
    } catch (const PdfWorkerError&) {
        // The renderer hung or died on this document: that is no blank label, it is a
        // failed request.
        throw;
    } catch (const InvalidPdfError& e) {
        // The rethrow waits until after the log entry, so bad data is logged too.
        error = exceptionText(e);
        notAPdf = true;
    } catch (const std::exception& e) {
        error = exceptionText(e);
    } catch (...) {
        // Exceptions of unknown type are logged without a text.
        error = std::nullopt;
    }
    ErrorLogger::logError(kCategory, error, QStringLiteral("Error converting PDF to BMP"));
    // Data that is not a PDF is the client's mistake: printing a blank label for it and
    // answering success would hide it.
    if (notAPdf)
        throw InvalidPdfError(*error);
    // A PDF that opened but gave no usable page still yields a label: a blank one, with the
    // reason in the error log.
    co_return rasterpipeline::whiteBmp(200, 200);
}

QCoro::Task<QByteArray> ApiService::convertPdfToPrinterProtocol(QByteArray pdf)
{
    // A failed PDF's blank BMP is converted too, so the client gets a blank ZPL label of the
    // default size.
    QByteArray bmp = co_await convertPdfToBmpMonochrome(std::move(pdf));
    QByteArray zpl = co_await convertBmpToPrinterProtocol(std::move(bmp), QStringLiteral("zpl"));
    co_return zpl;
}

QCoro::Task<PdfPageResult> ApiService::convertPdfToPcxFirstPageWithPng(QByteArray pdf, int threshold, double dpi)
{
    // Reserved for one page at the requested dpi, since only the first page is rendered.
    const ConversionBudget::Reservation memory = co_await ConversionBudget::instance().reserve(ConversionBudget::pdfPageCost(dpi));
    QElapsedTimer total;
    total.start();
    auto opening = offloop::runWaiting([pdf = std::move(pdf)] {
        OpenedPdf result;
        // The rasterizer is shared, so the later render job works on the document opened here
        // without opening it again.
        result.raster = std::make_shared<PdfRasterizer>(pdf);
        result.pages = result.raster->pageCount();
        return result;
    });
    const OpenedPdf opened = co_await opening;
    // The page count is checked back on the event loop, after the opening job returns.
    if (opened.pages < 1)
        throw ConversionError(kNoPages);

    // Only the first page is rendered, however many the document has.
    QElapsedTimer step;
    step.start();
    auto rendering = offloop::runWaiting([raster = opened.raster, dpi] { return raster->renderPage(0, dpi); });
    const QImage page = co_await rendering;
    AppLogger::d(QStringLiteral("[api] PDF rasterizado (primeira página) em ") + ms(step) + QStringLiteral("ms"),
                 kCategory);

    // QImage is implicitly shared, so capturing the page does not copy its pixels.
    auto encoding = offloop::run([page, threshold] { return encodePage(page, threshold); });
    const PageOutput out = co_await encoding;
    AppLogger::i(QStringLiteral("[api] Primeira página codificada PCX=") + QString::number(out.pcx.size())
                     + QStringLiteral("B em ") + QString::number(out.pcxMs) + QStringLiteral("ms (total ") + ms(total)
                     + QStringLiteral("ms)"),
                 kCategory);
    co_return PdfPageResult{out.pcx, out.png};
}

QCoro::Task<QList<PdfPageResult>> ApiService::convertPdfToPcxAllPagesWithPng(QByteArray pdf, int threshold,
                                                                            double dpi)
{
    // Pages are rendered one after another: one page's worth for the whole document.
    const ConversionBudget::Reservation memory = co_await ConversionBudget::instance().reserve(ConversionBudget::pdfPageCost(dpi));
    QElapsedTimer total;
    total.start();
    auto opening = offloop::runWaiting([pdf = std::move(pdf), dpi] {
        OpenedPdf result;
        result.raster = std::make_shared<PdfRasterizer>(pdf);
        result.pages = result.raster->pageCount();
        // 1000 pages are accepted and 1001 are refused before any page is rendered.
        if (result.pages > kMaxPdfPages)
            throw ConversionError(QStringLiteral("O PDF tem ") + QString::number(result.pages)
                                  + QStringLiteral(" páginas; a conversão de todas as páginas aceita no máximo ")
                                  + QString::number(kMaxPdfPages));
        // Page sizes are known without rendering: a page too big to render is refused before
        // any work is done. Pages are rendered one at a time, so only each page's own size
        // matters for memory, not their sum.
        for (int i = 0; i < result.pages; ++i)
            result.raster->pagePixelSize(i, dpi);
        return result;
    });
    const OpenedPdf opened = co_await opening;

    // Results and their byte total grow together, page by page.
    QList<PdfPageResult> results;
    qint64 outputBytes = 0;
    // Strictly one page after another: the next page is rendered only once the previous one
    // has been converted.
    for (int i = 0; i < opened.pages; ++i) {
        // Page numbers in logs and messages start at 1.
        const int n = i + 1;
        QElapsedTimer step;
        step.start();
        // Each render job gets its own copy of the shared rasterizer pointer and its page index.
        auto rendering = offloop::runWaiting([raster = opened.raster, i, dpi] { return raster->renderPage(i, dpi); });
        const QImage page = co_await rendering;
        AppLogger::d(QStringLiteral("[api] Página ") + QString::number(n) + QStringLiteral(" rasterizada em ") + ms(step)
                         + QStringLiteral("ms"),
                     kCategory);
        auto encoding = offloop::run([page, threshold] { return encodePage(page, threshold); });
        const PageOutput out = co_await encoding;
        AppLogger::i(QStringLiteral("[api] Página ") + QString::number(n) + QStringLiteral(" codificada PCX=")
                         + QString::number(out.pcx.size()) + QStringLiteral("B em ") + QString::number(out.pcxMs)
                         + QStringLiteral("ms"),
                     kCategory);
        // What stays in memory until the answer is sent is the output, so that is what is
        // bounded.
        outputBytes += out.pcx.size() + out.png.size();
        // The check follows the addition, so the page that crosses the bound is encoded and then
        // dropped. With 100 MB of output per page and the 256 MB bound, page 3 reaches 300 MB and
        // the message names page 3.
        if (outputBytes > m_maxPdfOutputBytes)
            throw ConversionError(QStringLiteral("A conversão do PDF passou do limite de ")
                                  + QString::number(m_maxPdfOutputBytes / (1024 * 1024))
                                  + QStringLiteral(" MB de arquivos gerados (na página ") + QString::number(n)
                                  + QStringLiteral(")"));
        results.append(PdfPageResult{out.pcx, out.png});
    }
    // Reached only when the document has zero pages, because the loop then never runs.
    if (results.isEmpty())
        throw ConversionError(kNoPages);
    AppLogger::i(QStringLiteral("[api] PDF→PCX múltiplas páginas: ") + QString::number(results.size())
                     + QStringLiteral(" páginas convertidas em ") + ms(total) + QStringLiteral("ms"),
                 kCategory);
    co_return results;
}
