// brevindo-pdf-worker: renders PDF pages for the agent in a process of its own, so that a
// document that makes the renderer loop, recurse or allocate without end costs only this
// process. It puts its limits on itself before reading anything, then answers the agent's
// requests (platform/pdf_worker_protocol.h) on its standard input and output until the
// agent closes them.

#include "pdfworker/pdf_page_renderer.h"
#include "platform/contained_worker.h"
#include "platform/pdf_worker_protocol.h"

#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using pdfworker::Frame;

constexpr long long kMaxPagePixels = 64LL * 1024 * 1024;

bool send(Frame type, const std::vector<unsigned char>& payload)
{
    unsigned char header[pdfworker::kHeaderBytes];
    pdfworker::putHeader(header, type, static_cast<std::uint32_t>(payload.size()));
    return containedworker::writeOutput(header, sizeof header)
           && (payload.empty() || containedworker::writeOutput(payload.data(), payload.size()));
}

bool sendError(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return send(Frame::Error, std::vector<unsigned char>(utf8.begin(), utf8.end()));
}

// The rendered page over white paper as packed RGBX rows: premultiplied, each channel
// over white is channel + 255 - alpha (what drawing it on white paper gives).
bool sendPixels(const QImage& rendered)
{
    // The renderer's own format is converted pixel by pixel below; only an unexpected one
    // costs a converted copy.
    const bool straight = rendered.format() == QImage::Format_ARGB32;
    const QImage page = straight || rendered.format() == QImage::Format_ARGB32_Premultiplied
                            ? rendered
                            : rendered.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (page.isNull())
        return sendError(QStringLiteral("Memória insuficiente para rasterizar a página do PDF"));
    const int width = page.width();
    const int height = page.height();
    std::vector<unsigned char> payload;
    payload.resize(8 + static_cast<std::size_t>(width) * height * 4);
    std::memcpy(payload.data(), &width, 4);
    std::memcpy(payload.data() + 4, &height, 4);
    unsigned char* out = payload.data() + 8;
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(page.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            const QRgb p = straight ? qPremultiply(row[x]) : row[x];
            const int paper = 255 - qAlpha(p);
            *out++ = static_cast<unsigned char>(qRed(p) + paper);
            *out++ = static_cast<unsigned char>(qGreen(p) + paper);
            *out++ = static_cast<unsigned char>(qBlue(p) + paper);
            *out++ = 255;
        }
    }
    return send(Frame::Pixels, payload);
}

long long argument(int argc, char** argv, const char* name, long long fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atoll(argv[i + 1]);
    return fallback;
}

} // namespace

int main(int argc, char** argv)
{
    const long long memoryBytes = argument(argc, argv, "--memory-bytes", 1024LL * 1024 * 1024);
    const int cpuSeconds = static_cast<int>(argument(argc, argv, "--cpu-seconds", 30));
    if (memoryBytes <= 0 || !containedworker::applyLimits(static_cast<std::uint64_t>(memoryBytes))) {
        std::fprintf(stderr, "brevindo-pdf-worker: não foi possível aplicar os limites\n");
        return 3;
    }
    containedworker::prepareChannel();

    PdfPageRenderer renderer;
    for (;;) {
        unsigned char header[pdfworker::kHeaderBytes];
        if (!containedworker::readInput(header, sizeof header))
            return 0; // the agent closed the channel
        containedworker::armCpuBudget(cpuSeconds);
        const Frame type = pdfworker::headerType(header);
        const std::uint32_t length = pdfworker::headerLength(header);
        if (length > pdfworker::kMaxPayload)
            return 4;
        QByteArray payload(static_cast<qsizetype>(length), Qt::Uninitialized);
        if (length > 0 && !containedworker::readInput(payload.data(), length))
            return 0;
        const auto* at = reinterpret_cast<const unsigned char*>(payload.constData());
        const auto* end = at + payload.size();

        bool ok = true;
        switch (type) {
        case Frame::Open: {
            QString error;
            const std::optional<int> pages = renderer.open(std::move(payload), error);
            if (!pages) {
                ok = sendError(error);
                break;
            }
            std::vector<unsigned char> answer;
            pdfworker::append<std::int32_t>(answer, *pages);
            ok = send(Frame::Ok, answer);
            break;
        }
        case Frame::Size: {
            std::int32_t index = 0;
            if (!pdfworker::take(at, end, index))
                return 4;
            const QSizeF size = renderer.pointSize(index);
            std::vector<unsigned char> answer;
            pdfworker::append<double>(answer, size.width());
            pdfworker::append<double>(answer, size.height());
            ok = send(Frame::Ok, answer);
            break;
        }
        case Frame::Render: {
            std::int32_t index = 0, width = 0, height = 0;
            if (!pdfworker::take(at, end, index) || !pdfworker::take(at, end, width) || !pdfworker::take(at, end, height))
                return 4;
            if (width < 1 || height < 1 || static_cast<long long>(width) * height > kMaxPagePixels) {
                ok = sendError(QStringLiteral("Tamanho de página inválido"));
                break;
            }
            const QImage page = renderer.render(index, width, height);
            if (page.isNull() || page.width() != width || page.height() != height) {
                ok = sendError(QStringLiteral("Falha ao rasterizar a página ") + QString::number(index + 1)
                               + QStringLiteral(" do PDF"));
                break;
            }
            ok = sendPixels(page);
            break;
        }
        case Frame::Close:
            renderer.close();
            break;
        default:
            return 4; // not something the agent sends: stop rather than guess
        }
        if (!ok)
            return 0;
    }
}
