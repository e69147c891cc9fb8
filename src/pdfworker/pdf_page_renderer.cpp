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
    m_data = std::move(pdf);
    m_buffer = std::make_unique<QBuffer>();
    m_document = std::make_unique<QPdfDocument>();
    m_buffer->setBuffer(&m_data);
    m_buffer->open(QIODevice::ReadOnly);
    // A buffer holds all of its data, so the document is loaded before load() returns.
    m_document->load(m_buffer.get());
    if (m_document->status() != QPdfDocument::Status::Ready) {
        error = openFailure(m_document->error());
        close();
        return std::nullopt;
    }
    return m_document->pageCount();
}

void PdfPageRenderer::close()
{
    // The document goes first, then the buffer, then the bytes it reads.
    if (m_document)
        m_document->close();
    m_document.reset();
    m_buffer.reset();
    m_data.clear();
}

int PdfPageRenderer::pageCount() const
{
    return m_document ? m_document->pageCount() : 0;
}

QSizeF PdfPageRenderer::pointSize(int index) const
{
    if (!m_document || index < 0 || index >= m_document->pageCount())
        return {};
    return m_document->pagePointSize(index);
}

QImage PdfPageRenderer::render(int index, int width, int height) const
{
    if (!m_document || index < 0 || index >= m_document->pageCount())
        return {};
    QPdfDocumentRenderOptions options;
    // Annotations (form fields, stamps) are part of what the page shows.
    options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
    return m_document->render(index, QSize(width, height), options);
}
