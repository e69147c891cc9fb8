#include "conversion/pdf_rasterizer.h"

#include "conversion/conversion_error.h"
#include "conversion/pdf_worker_pool.h"
#include "label/label_math.h"

#include <cmath>
#include <cstring>

namespace {

using pdfworker::Frame;

const QString kNotAPdf = QStringLiteral("Falha ao abrir o PDF: os dados não são um PDF válido");

QString dpiText(double dpi)
{
    return QString::fromStdString(formatLogNumber(dpi));
}

QString errorText(const std::vector<unsigned char>& payload)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(payload.data()), static_cast<qsizetype>(payload.size()));
}

} // namespace

struct PdfRasterizer::Session {
    PdfWorkerPool::Lease lease;
};

PdfRasterizer::PdfRasterizer(const QByteArray& pdf)
{
    // PDF readers look for the header in the first kilobyte; anything else is not worth
    // handing to the renderer.
    if (!pdf.left(1024).contains("%PDF-"))
        throw InvalidPdfError(kNotAPdf);
    if (static_cast<std::uint64_t>(pdf.size()) > pdfworker::kMaxPayload)
        throw ConversionError(QStringLiteral("Falha ao abrir o PDF: arquivo grande demais"));
    m_session = std::make_unique<Session>(Session{PdfWorkerPool::instance().acquire()});
    const auto answer = m_session->lease.request(Frame::Open, pdf.constData(), static_cast<std::size_t>(pdf.size()), 4,
                                                QStringLiteral("abrir o PDF"));
    if (answer.type == Frame::Error) {
        // The worker says so in these words when the renderer finds no PDF in the data.
        const QString reason = errorText(answer.payload);
        if (reason == kNotAPdf)
            throw InvalidPdfError(reason);
        throw ConversionError(reason);
    }
    std::int32_t pages = 0;
    if (answer.type != Frame::Ok || answer.payload.size() != sizeof pages)
        m_session->lease.protocolViolation(QStringLiteral("abrir o PDF"));
    std::memcpy(&pages, answer.payload.data(), sizeof pages);
    if (pages < 0)
        m_session->lease.protocolViolation(QStringLiteral("abrir o PDF"));
    m_pages = pages;
}

PdfRasterizer::~PdfRasterizer()
{
    // The worker lets go of the document; the lease then returns it to the pool.
    m_session->lease.notify(Frame::Close);
}

int PdfRasterizer::pageCount() const
{
    return m_pages;
}

QSize PdfRasterizer::pagePixelSize(int index, double dpi) const
{
    const QString page = QString::number(index + 1);
    if (!std::isfinite(dpi) || dpi <= 0)
        throw ConversionError(QStringLiteral("Resolução inválida para rasterizar o PDF: ") + dpiText(dpi) + " dpi");
    if (index < 0 || index >= m_pages)
        throw ConversionError(QStringLiteral("O PDF não tem a página ") + page);
    auto known = m_pointSizes.find(index);
    if (known == m_pointSizes.end()) {
        std::vector<unsigned char> request;
        pdfworker::append<std::int32_t>(request, index);
        const QString what = QStringLiteral("medir a página ") + page;
        const auto answer = m_session->lease.request(Frame::Size, request, 16, what);
        double size[2] = {0, 0};
        if (answer.type != Frame::Ok || answer.payload.size() != sizeof size)
            m_session->lease.protocolViolation(what);
        std::memcpy(size, answer.payload.data(), sizeof size);
        known = m_pointSizes.emplace(index, QSizeF(size[0], size[1])).first;
    }
    const QSizeF points = known->second;
    const double w = roundHalfAwayFromZero(points.width() * dpi / 72.0);
    const double h = roundHalfAwayFromZero(points.height() * dpi / 72.0);
    if (!(w >= 1 && h >= 1))
        throw ConversionError(QStringLiteral("A página ") + page + QStringLiteral(" do PDF não tem tamanho utilizável a ")
                              + dpiText(dpi) + " dpi");
    if (w * h > static_cast<double>(kMaxPagePixels))
        throw ConversionError(QStringLiteral("A página ") + page + QStringLiteral(" do PDF é grande demais para rasterizar a ")
                              + dpiText(dpi) + QStringLiteral(" dpi (") + QString::number(w, 'f', 0) + "x"
                              + QString::number(h, 'f', 0) + QStringLiteral(" pixels; limite de 64 megapixels)"));
    return {static_cast<int>(w), static_cast<int>(h)};
}

QImage PdfRasterizer::renderPage(int index, double dpi) const
{
    const QSize size = pagePixelSize(index, dpi);
    const QString page = QString::number(index + 1);
    std::vector<unsigned char> request;
    pdfworker::append<std::int32_t>(request, index);
    pdfworker::append<std::int32_t>(request, size.width());
    pdfworker::append<std::int32_t>(request, size.height());
    const std::uint32_t expected = 8 + static_cast<std::uint32_t>(size.width()) * static_cast<std::uint32_t>(size.height()) * 4;
    const QString what = QStringLiteral("rasterizar a página ") + page;
    auto answer = m_session->lease.request(Frame::Render, request, expected, what);
    if (answer.type == Frame::Error)
        throw ConversionError(errorText(answer.payload));
    std::int32_t width = 0, height = 0;
    if (answer.type != Frame::Pixels || answer.payload.size() != expected)
        m_session->lease.protocolViolation(what);
    std::memcpy(&width, answer.payload.data(), 4);
    std::memcpy(&height, answer.payload.data() + 4, 4);
    if (width != size.width() || height != size.height())
        m_session->lease.protocolViolation(what);
    QImage paper(size, QImage::Format_RGBX8888);
    if (paper.isNull())
        throw ConversionError(QStringLiteral("Memória insuficiente para rasterizar a página ") + page
                              + QStringLiteral(" do PDF"));
    const unsigned char* rows = answer.payload.data() + 8;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y)
        std::memcpy(paper.scanLine(y), rows + rowBytes * static_cast<std::size_t>(y), rowBytes);
    return paper;
}
