#include "cli/convert_command.h"

#include "conversion/image_decoding.h"
#include "conversion/image_to_zpl.h"
#include "conversion/pdf_rasterizer.h"
#include "conversion/raster_pipeline.h"
#include "label/pcx_encoder.h"
#include "label/ppla_job.h"
#include "label/zpl_gfa.h"
#include "settings/file_writing.h"

#include <QDir>
#include <QFile>

#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>

namespace {

const char* const kUsage =
    "uso: brevindo convert ARQUIVO --to zpl|pcx|ppla [--method ASCII|Z64] [--label LxA] [--offset H,V] [--resize L[xA]] [-o SAIDA]"
    " (PDF: --to zpl|pcx [--dpi N] [--threshold N] [--all-pages])";

// A failure that ends the command with one line on standard error.
struct CommandError {
    QString message;
};

[[noreturn]] void fail(const QString& message)
{
    throw CommandError{message};
}

QString quoted(const QString& text)
{
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

std::optional<double> parseNumber(QString text, bool allowComma)
{
    text = text.trimmed();
    if (allowComma)
        text.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return v;
}

struct Options {
    QString input;
    QString output = QStringLiteral("-");
    QString to;
    std::optional<QString> method;
    std::optional<std::pair<double, double>> labelMm;  // width, height
    std::optional<std::pair<double, double>> offsetMm; // horizontal, vertical
    // Image to ZPL only: pixel width and, when given, height (else the proportions kept).
    std::optional<std::pair<int, std::optional<int>>> resize;
    // PDF input to PCX only.
    std::optional<double> dpi;
    std::optional<int> threshold;
    bool allPages = false;
};

std::pair<double, double> parseLabel(const QString& value)
{
    const QStringList parts = value.split(QLatin1Char('x'), Qt::KeepEmptyParts, Qt::CaseInsensitive);
    if (parts.size() == 2) {
        const auto w = parseNumber(parts[0], true);
        const auto h = parseNumber(parts[1], true);
        if (w && h && *w > 0 && *h > 0)
            return {*w, *h};
    }
    fail("tamanho de etiqueta inválido: " + quoted(value) + " (use LARGURAxALTURA em mm, por exemplo 100x50)");
}

std::pair<double, double> parseOffset(const QString& value)
{
    const QStringList parts = value.split(QLatin1Char(','));
    if (parts.size() == 2) {
        const auto h = parseNumber(parts[0], false);
        const auto v = parseNumber(parts[1], false);
        if (h && v)
            return {*h, *v};
    }
    fail("deslocamento inválido: " + quoted(value) + " (use H,V em mm com ponto decimal, por exemplo 1.5,-2)");
}

std::pair<int, std::optional<int>> parseResize(const QString& value)
{
    const QStringList parts = value.split(QLatin1Char('x'), Qt::KeepEmptyParts, Qt::CaseInsensitive);
    auto whole = [](const QString& text) -> std::optional<int> {
        bool ok = false;
        const int v = text.trimmed().toInt(&ok);
        return ok && v > 0 ? std::optional<int>(v) : std::nullopt;
    };
    if (parts.size() == 1 || parts.size() == 2) {
        const std::optional<int> w = whole(parts[0]);
        const std::optional<int> h = parts.size() == 2 ? whole(parts[1]) : std::nullopt;
        if (w && (parts.size() == 1 || h))
            return {*w, h};
    }
    fail("tamanho em pixels inválido: " + quoted(value) + " (use LARGURA ou LARGURAxALTURA em pixels, por exemplo 400 ou 400x300)");
}

Options parseArguments(const QStringList& args)
{
    Options o;
    bool haveOutput = false;
    for (int i = 0; i < args.size(); ++i) {
        QString arg = args[i];
        if (arg == QLatin1String("-") || !arg.startsWith(QLatin1Char('-'))) {
            if (!o.input.isEmpty())
                fail("mais de um arquivo de entrada: " + quoted(o.input) + " e " + quoted(arg));
            o.input = arg;
            continue;
        }
        if (arg == QLatin1String("--all-pages")) {
            if (o.allPages)
                fail("a opção --all-pages foi informada mais de uma vez");
            o.allPages = true;
            continue;
        }
        QString name = arg;
        std::optional<QString> inlineValue;
        if (arg.startsWith(QLatin1String("--")) && arg.contains(QLatin1Char('='))) {
            name = arg.section(QLatin1Char('='), 0, 0);
            inlineValue = arg.section(QLatin1Char('='), 1);
        }
        static const QStringList known = {"--to",     "--method", "--label",    "--offset",
                                          "--dpi",    "--threshold", "-o",      "--output", "--resize"};
        if (!known.contains(name))
            fail("opção desconhecida: " + quoted(arg));
        QString value;
        if (inlineValue) {
            value = *inlineValue;
        } else {
            if (i + 1 >= args.size())
                fail("a opção " + name + " precisa de um valor");
            value = args[++i];
        }
        auto once = [&](bool already) {
            if (already)
                fail("a opção " + name + " foi informada mais de uma vez");
        };
        if (name == QLatin1String("--to")) {
            once(!o.to.isEmpty());
            o.to = value;
            if (o.to.isEmpty())
                fail("a opção --to precisa de um valor");
        } else if (name == QLatin1String("--method")) {
            once(o.method.has_value());
            o.method = value;
        } else if (name == QLatin1String("--label")) {
            once(o.labelMm.has_value());
            o.labelMm = parseLabel(value);
        } else if (name == QLatin1String("--offset")) {
            once(o.offsetMm.has_value());
            o.offsetMm = parseOffset(value);
        } else if (name == QLatin1String("--resize")) {
            once(o.resize.has_value());
            o.resize = parseResize(value);
        } else if (name == QLatin1String("--dpi")) {
            once(o.dpi.has_value());
            o.dpi = parseNumber(value, true);
            if (!o.dpi || *o.dpi <= 0)
                fail("resolução inválida: " + quoted(value) + " (use um número positivo de pontos por polegada, por exemplo 203)");
        } else if (name == QLatin1String("--threshold")) {
            once(o.threshold.has_value());
            bool ok = false;
            o.threshold = value.trimmed().toInt(&ok);
            if (!ok || *o.threshold < 0 || *o.threshold > 256)
                fail("limiar inválido: " + quoted(value) + " (use um inteiro de 0 a 256)");
        } else {
            once(haveOutput);
            haveOutput = true;
            if (value.isEmpty())
                fail("a opção " + name + " precisa de um valor");
            o.output = value;
        }
    }
    if (o.input.isEmpty())
        fail(QString::fromUtf8("informe o arquivo de imagem. ") + QString::fromUtf8(kUsage));
    if (o.to.isEmpty())
        fail(QString::fromUtf8("informe o formato de saída com --to zpl, pcx ou ppla"));
    if (o.to != QLatin1String("zpl") && o.to != QLatin1String("pcx") && o.to != QLatin1String("ppla"))
        fail("formato de saída desconhecido: " + quoted(o.to) + " (use zpl, pcx ou ppla)");
    if (o.method && o.to != QLatin1String("zpl"))
        fail("a opção --method só vale para --to zpl");
    if (o.method && *o.method != QLatin1String("ASCII") && *o.method != QLatin1String("Z64"))
        fail(QString::fromStdString("Method '" + o.method->toStdString() + "' is not supported (Z64, ASCII)"));
    if (o.resize && o.to != QLatin1String("zpl"))
        fail("a opção --resize só vale para --to zpl");
    if (o.to == QLatin1String("pcx") && (o.labelMm || o.offsetMm))
        fail("as opções --label e --offset não valem para --to pcx");
    if ((o.dpi || o.threshold || o.allPages) && o.to != QLatin1String("pcx"))
        fail("as opções --dpi, --threshold e --all-pages só valem para PDF com --to pcx");
    if (o.allPages && (!haveOutput || o.output == QLatin1String("-")))
        fail("com --all-pages informe com -o a pasta onde gravar page1.pcx, page2.pcx, ...");
    return o;
}

QByteArray readInput(const QString& path)
{
    QFile file;
    bool opened;
    if (path == QLatin1String("-")) {
        opened = file.open(stdin, QIODevice::ReadOnly);
    } else {
        file.setFileName(path);
        opened = file.open(QIODevice::ReadOnly);
    }
    if (!opened)
        fail("não foi possível ler " + quoted(path) + ": " + file.errorString());
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        fail("não foi possível ler " + quoted(path) + ": " + file.errorString());
    return data;
}

[[noreturn]] void failDecoding(const imagedecoding::DecodeError& error, const QString& path)
{
    switch (error.kind) {
    case imagedecoding::DecodeError::Kind::unrecognised:
        fail("formato de imagem não reconhecido em " + quoted(path) + " (formatos suportados: PNG, BMP, JPEG, GIF, WEBP)");
    case imagedecoding::DecodeError::Kind::tooLarge:
        fail("a imagem " + quoted(path) + " é grande demais: " + QString::number(error.size.width()) + " x "
             + QString::number(error.size.height()) + " pixels (limite de "
             + QString::number(imagedecoding::kMaxImagePixels / (1024 * 1024)) + " megapixels)");
    case imagedecoding::DecodeError::Kind::damaged:
        break;
    }
    fail("não foi possível decodificar a imagem " + quoted(path) + ": " + error.detail);
}

void writeOutput(const QString& path, const QByteArray& bytes)
{
    if (path == QLatin1String("-")) {
        if (std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout)
                != static_cast<std::size_t>(bytes.size())
            || std::fflush(stdout) != 0)
            fail(QStringLiteral("não foi possível escrever na saída padrão"));
        return;
    }
    // Written to a temporary file and renamed, so a failed run never leaves half a label.
    if (const std::optional<QString> failure = filewriting::replaceFile(path, bytes))
        fail("não foi possível gravar " + quoted(path) + ": " + *failure);
}

QByteArray toBytes(const std::vector<std::uint8_t>& v)
{
    return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
}

// A PDF is recognised by its header, or by its name when the data is damaged (the renderer
// then says what is wrong with it).
bool isPdf(const QString& path, const QByteArray& data)
{
    return data.startsWith("%PDF-") || path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive);
}

QByteArray encodeZpl(const Options& o, const RgbaImage& pixels)
{
    ZplEncodeOptions zo;
    zo.method = o.method.value_or(QStringLiteral("ASCII")).toStdString();
    zo.dpi = 203.0;
    zo.labelWidthMm = o.labelMm ? o.labelMm->first : 100.0;
    zo.labelHeightMm = o.labelMm ? o.labelMm->second : 50.0;
    zo.horizontalOffsetMm = o.offsetMm ? o.offsetMm->first : 0.0;
    zo.verticalOffsetMm = o.offsetMm ? o.offsetMm->second : 0.0;
    return QByteArray::fromStdString(ZplGfa::encode(pixels, zo));
}

// PDF input. ZPL takes the agent's route for PDFs: the first page at 203 dpi as a
// black-and-white BMP, then that BMP as a label. PCX renders at --dpi (203) and marks as
// black every dot darker than --threshold (128), like the agent's PDF-to-PCX conversion.
// Returns the output of a single-file conversion; --all-pages writes its files itself.
QByteArray convertPdf(const Options& o, const QByteArray& pdf)
{
    if (o.to == QLatin1String("ppla"))
        fail(QStringLiteral("para PDF use --to zpl ou --to pcx"));
    if (o.resize)
        fail(QStringLiteral("a opção --resize não vale para PDF"));
    const PdfRasterizer raster(pdf);
    if (raster.pageCount() < 1)
        fail(QStringLiteral("o PDF não tem páginas"));
    if (o.to == QLatin1String("zpl")) {
        const QByteArray bmp = rasterpipeline::monochromeBmp(raster.renderPage(0, 203.0));
        const std::optional<imagedecoding::DecodedRgba> page = imagedecoding::decodeRgba(bmp, {QByteArrayLiteral("bmp")});
        if (!page)
            fail(QStringLiteral("não foi possível ler a página renderizada"));
        return encodeZpl(o, page->pixels);
    }
    const double dpi = o.dpi.value_or(203.0);
    const int threshold = o.threshold.value_or(128);
    if (!o.allPages)
        return rasterpipeline::pagePcx(raster.renderPage(0, dpi), threshold);
    if (!QDir().mkpath(o.output))
        fail("não foi possível criar a pasta " + quoted(o.output));
    // One page at a time, written before the next is rendered.
    for (int i = 0; i < raster.pageCount(); ++i)
        writeOutput(QDir(o.output).filePath(QStringLiteral("page%1.pcx").arg(i + 1)),
                    rasterpipeline::pagePcx(raster.renderPage(i, dpi), threshold));
    return {};
}

QByteArray convert(const Options& o, const QByteArray& file)
{
    if (isPdf(o.input, file))
        return convertPdf(o, file);
    if (o.dpi || o.threshold || o.allPages)
        fail(QStringLiteral("as opções --dpi, --threshold e --all-pages só valem para PDF"));
    imagedecoding::DecodeError error;
    if (o.to == QLatin1String("zpl")) {
        const std::optional<imagedecoding::DecodedRgba> image = imagedecoding::decodeRgba(file, {}, &error);
        if (!image)
            failDecoding(error, o.input);
        // The image-to-ZPL screen's resize, so both give the same label for a file and size.
        if (o.resize)
            return encodeZpl(o, imagetozpl::resize(image->pixels, o.resize->first, o.resize->second));
        return encodeZpl(o, image->pixels);
    }
    const std::optional<RgbaImage> page = imagedecoding::decodeOverWhite(file, {}, &error);
    if (!page)
        failDecoding(error, o.input);
    const std::vector<std::uint8_t> pcx = PcxEncoder::encodePcx1Bpp(*page, true, 128);
    if (o.to == QLatin1String("pcx"))
        return toBytes(pcx);
    return toBytes(PplaJob::wrapPcxIntoPpla(pcx, o.labelMm ? std::optional(o.labelMm->second) : std::nullopt,
                                            o.labelMm ? std::optional(o.labelMm->first) : std::nullopt,
                                            o.offsetMm ? o.offsetMm->first : 0.0,
                                            o.offsetMm ? o.offsetMm->second : 0.0));
}

} // namespace

int runConvertCommand(const QStringList& args)
{
    try {
        const Options o = parseArguments(args);
        const QByteArray output = convert(o, readInput(o.input));
        if (!o.allPages)
            writeOutput(o.output, output);
        return 0;
    } catch (const CommandError& e) {
        std::fprintf(stderr, "brevindo convert: %s\n", e.message.toUtf8().constData());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "brevindo convert: %s\n", e.what());
    }
    return 2;
}
