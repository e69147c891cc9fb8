#include "pdfworker/pdf_page_renderer.h"

#include <QBuffer>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>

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

} // namespace

PdfPageRenderer::PdfPageRenderer() = default;

PdfPageRenderer::~PdfPageRenderer()
{
    close();
}

std::optional<int> PdfPageRenderer::open(QByteArray pdf, QString& error)
{
    close();
    _data = std::move(pdf);
    _buffer = std::make_unique<QBuffer>();
    _document = std::make_unique<QPdfDocument>();
    _buffer->setBuffer(&_data);
    _buffer->open(QIODevice::ReadOnly);
    // A buffer holds all of its data, so the document is loaded before load() returns.
    _document->load(_buffer.get());
    if (_document->status() != QPdfDocument::Status::Ready) {
        error = openFailure(_document->error());
        close();
        return std::nullopt;
    }
    return _document->pageCount();
}

void PdfPageRenderer::close()
{
    // The document goes first, then the buffer, then the bytes it reads.
    if (_document)
        _document->close();
    _document.reset();
    _buffer.reset();
    _data.clear();
}

int PdfPageRenderer::pageCount() const
{
    return _document ? _document->pageCount() : 0;
}

QSizeF PdfPageRenderer::pointSize(int index) const
{
    if (!_document || index < 0 || index >= _document->pageCount())
        return {};
    return _document->pagePointSize(index);
}

QImage PdfPageRenderer::render(int index, int width, int height) const
{
    if (!_document || index < 0 || index >= _document->pageCount())
        return {};
    QPdfDocumentRenderOptions options;
    // Annotations (form fields, stamps) are part of what the page shows.
    options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
    return _document->render(index, QSize(width, height), options);
}
