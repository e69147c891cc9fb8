#pragma once

#include "label/ppla_job.h"
#include "printers/print_target.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

struct RgbaImage;

// One converted PDF page: the 1-bit PCX file and a PNG of the same page.
struct PdfPageResult {
    QByteArray pcx;
    QByteArray png;
};

// Print offsets of the default printer in millimetres (positive: right / down).
struct ZplOffsetsMm {
    double horizontal = 0.0;
    double vertical = 0.0;
};

// The conversion service behind the HTTP API: label images and PDFs to ZPL, PPLA jobs and
// PCX files for the default printer, with the print offsets the operator stored for it.
//
// No state of its own; every operation is an independent coroutine to be awaited on the
// event loop. Decoding, rendering and encoding run on worker threads with their own copy of
// the data. Failures are exceptions whose text is meant for the client: ConversionError for
// data that cannot be converted (messages below), the encoders' std::invalid_argument /
// std::out_of_range unchanged. The object must outlive the operations started on it.
class ApiService {
public:
    // Offsets of the default printer, read afresh for every label.
    ApiService() = default;
    // Offsets of one print target, fixed for everything this object converts: a request
    // converts for the printer it resolved, whatever becomes the default meanwhile.
    explicit ApiService(PrintCalibration calibration) : m_calibration(std::move(calibration)) {}

    // Pages the all-pages PDF conversion accepts; more are refused before anything is
    // rendered instead of tying up the agent for minutes.
    static constexpr int kMaxPdfPages = 1000;
    // Output (PCX and PNG files together) the all-pages conversion may hold in memory until
    // it answers. A 70-page A4 document at 203 dpi makes a few megabytes of it.
    static constexpr qint64 kMaxPdfOutputBytes = 256LL * 1024 * 1024;
    // Tests: a smaller output bound, to reach it with a few pages.
    void setMaxPdfOutputBytes(qint64 bytes) { m_maxPdfOutputBytes = bytes; }

    // The largest label side a conversion is made for: wider than any printer in the
    // catalog prints. A label beyond it would only be upscaled into memory and time.
    static constexpr double kMaxLabelMm = 300.0;
    // The client's text for a label size beyond kMaxLabelMm (or not a positive number);
    // nullopt when the size is usable. Absent sides take their defaults.
    static std::optional<QString> labelSizeProblem(std::optional<double> widthMm, std::optional<double> heightMm);

    // Once `cancelled` holds, the conversions of this object stop at their next stage with a
    // ConversionError: a request that gave up on its pages does not let them run on.
    void setCancelToken(std::shared_ptr<const std::atomic_bool> cancelled) { m_cancelled = std::move(cancelled); }

    // Image file (PNG tried first, then BMP) to "zpl" (100 x 50 mm label) or "ppla"
    // (letter case ignored). "Não foi possível decodificar a imagem. Formatos suportados:
    // PNG, BMP." / "Protocolo de impressora não suportado: <protocol>".
    QCoro::Task<QByteArray> convertBmpToPrinterProtocol(QByteArray bytes, QString protocol);

    // Image file of any format the codec detects (PNG, BMP, WEBP, JPEG, GIF, ...) to ZPL for
    // the given label size (defaults 50 mm high, 100 mm wide) or PPLA (size not used).
    QCoro::Task<QByteArray> convertImageToPrinterProtocol(QByteArray bytes, QString protocol,
                                                          std::optional<double> labelHeightMm = std::nullopt,
                                                          std::optional<double> labelWidthMm = std::nullopt);

    // Image file (format detected) drawn over white as a 1-bit PCX (dark below grey 128).
    QCoro::Task<QByteArray> convertImageToPcx(QByteArray bytes);
    // The same for PNG data only ("Failed to decode PNG").
    QCoro::Task<QByteArray> convertPngToPcx(QByteArray bytes);

    // A PCX file placed in the label-sized PPLA job (defaults 50 mm high, 100 mm wide) at
    // the stored offsets.
    QCoro::Task<QByteArray> wrapPcxIntoPpla(QByteArray pcx, std::optional<double> labelHeightMm = std::nullopt,
                                            std::optional<double> labelWidthMm = std::nullopt);

    // First page at 203 dpi as a black-and-white BMP file. Data that is not a PDF throws
    // InvalidPdfError; any other failure (no pages, a page too big, a password) gives a
    // white 200 x 200 image (and an error-log entry either way).
    QCoro::Task<QByteArray> convertPdfToBmpMonochrome(QByteArray pdf);
    // That BMP as a ZPL label (convertBmpToPrinterProtocol with "zpl").
    QCoro::Task<QByteArray> convertPdfToPrinterProtocol(QByteArray pdf);

    // First page / every page at `dpi` to PCX (dark below `threshold` is a 1 bit) plus PNG.
    // "No pages found in PDF or failed to process" for a document without pages; the
    // rasteriser's own message for a PDF that cannot be read or a page that is too big
    // (InvalidPdfError for data that is not a PDF). All pages: a ConversionError once the
    // output passes kMaxPdfOutputBytes.
    QCoro::Task<PdfPageResult> convertPdfToPcxFirstPageWithPng(QByteArray pdf, int threshold, double dpi);
    QCoro::Task<QList<PdfPageResult>> convertPdfToPcxAllPagesWithPng(QByteArray pdf, int threshold, double dpi);

    // Folder where the PCX conversion endpoints keep copies of their output
    // (<support folder>/output_pcx), created when missing.
    static QString pcxOutputFolder();

private:
    friend struct ApiServiceTestAccess;

    QCoro::Task<QByteArray> _convert(QByteArray bytes, QString protocol, bool autoDetect,
                                     std::optional<double> labelHeightMm, std::optional<double> labelWidthMm);
    QCoro::Task<QByteArray> _generateZpl(std::shared_ptr<const RgbaImage> image, std::optional<double> labelHeightMm,
                                         std::optional<double> labelWidthMm);
    QCoro::Task<QByteArray> _generatePpla(std::shared_ptr<const RgbaImage> image);
    QCoro::Task<ZplOffsetsMm> _getZplOffsetsMmFromPrefs();
    QCoro::Task<PplaCoords> _getPplaCoordsFromPrefs();
    QCoro::Task<QByteArray> _imageToPcx(QByteArray bytes, bool pngOnly);

    // The offset texts (left, right): the target's, else the default printer's read afresh.
    std::pair<std::optional<QString>, std::optional<QString>> _readOffsetTexts() const;

    // Throws when the cancel token holds.
    void _stopIfCancelled() const;

    qint64 m_maxPdfOutputBytes = kMaxPdfOutputBytes;
    std::shared_ptr<const std::atomic_bool> m_cancelled;
    std::optional<PrintCalibration> m_calibration;
};
