#include "conversion/pdf_rasterizer.h"

#include "conversion/conversion_error.h"
#include "label/label_math.h"

#include <QBuffer>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>

#include <cmath>

namespace {

QString openFailure(QPdfDocument::Error error)
{
    switch (error) {
    case QPdfDocument::Error::IncorrectPassword:
        return QStringLiteral("Falha ao abrir o PDF: o documento é protegido por senha");
    case QPdfDocument::Error::UnsupportedSecurityScheme:
        return QStringLiteral("Falha ao abrir o PDF: esquema de segurança não suportado");
    case QPdfDocument::Error::InvalidFileFormat:
        return QStringLiteral("Falha ao abrir o PDF: os dados não são um PDF válido");
    default:
        // The renderer refuses documents without pages this way too.
        return QStringLiteral("No pages found in PDF or failed to process");
    }
}

QString dpiText(double dpi)
{
    return QString::fromStdString(formatLogNumber(dpi));
}

} // namespace

PdfRasterizer::PdfRasterizer(const QByteArray& pdf)
    : _data(pdf), _buffer(std::make_unique<QBuffer>()), _document(std::make_unique<QPdfDocument>())
{
    // PDF readers look for the header in the first kilobyte; anything else is not worth
    // handing to the renderer.
    if (!pdf.left(1024).contains("%PDF-"))
        throw InvalidPdfError(openFailure(QPdfDocument::Error::InvalidFileFormat));
    // Nothing here uses signals or timers; without a thread the objects may be used and
    // destroyed from whichever worker holds them.
    _buffer->moveToThread(nullptr);
    _document->moveToThread(nullptr);
    _buffer->setBuffer(&_data);
    _buffer->open(QIODevice::ReadOnly);
    // A buffer holds all of its data, so the document is loaded before load() returns.
    _document->load(_buffer.get());
    if (_document->status() != QPdfDocument::Status::Ready) {
        const QPdfDocument::Error error = _document->error();
        // The destructor does not run for a failed constructor, and the document only
        // releases what a failed load left behind when it is closed.
        _document->close();
        if (error == QPdfDocument::Error::InvalidFileFormat)
            throw InvalidPdfError(openFailure(error));
        throw ConversionError(openFailure(error));
    }
}

PdfRasterizer::~PdfRasterizer()
{
    _document->close();
}

int PdfRasterizer::pageCount() const
{
    return _document->pageCount();
}

QSize PdfRasterizer::pagePixelSize(int index, double dpi) const
{
    const QString page = QString::number(index + 1);
    if (!std::isfinite(dpi) || dpi <= 0)
        throw ConversionError(QStringLiteral("Resolução inválida para rasterizar o PDF: ") + dpiText(dpi) + " dpi");
    const QSizeF points = _document->pagePointSize(index);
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
    QPdfDocumentRenderOptions options;
    // Annotations (form fields, stamps) are part of what the page shows.
    options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
    QImage page = _document->render(index, size, options);
    if (page.isNull() || page.size() != size)
        throw ConversionError(QStringLiteral("Falha ao rasterizar a página ") + QString::number(index + 1)
                              + QStringLiteral(" do PDF"));
    QImage paper(size, QImage::Format_RGBX8888);
    if (paper.isNull())
        throw ConversionError(QStringLiteral("Memória insuficiente para rasterizar a página ") + QString::number(index + 1)
                              + QStringLiteral(" do PDF"));
    paper.fill(Qt::white);
    QPainter painter(&paper);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(0, 0, page);
    painter.end();
    return paper;
}
