/*
 * Converts uploaded BMPs and PDFs into ZPL, PPLA or PCX through the server's API service and
 * answers either with a downloadable body or with a JSON object carrying the output, Base64 copies
 * and previews. Each handler prefixes its log lines with the request's tag, extracts the upload
 * from the body without blocking the loop, awaits the service's conversion and times each stage
 * with a QElapsedTimer. Side work that grows with the output (PNG encoding, writing PCX and PNG
 * files, building the Base64 answer of many pages) runs through offloop. After a failure a handler
 * tries routes::busyAnswer first, then, for PDF input, routes::invalidPdfAnswer, and only then
 * falls back to a 500 carrying the exception text.
 */
#include "http/http_api_server.h"
#include "http/route_support.h"
#include "logging/exception_text.h"

#include "async/off_loop.h"
#include "http/body_decoding.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "settings/file_writing.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QElapsedTimer>
#include <QStringDecoder>

#include <algorithm>
#include <exception>
#include <stdexcept>

// Conversion routes: an uploaded image or PDF in, ZPL / PPLA / PCX out, nothing printed.
// Every handler catches its own failures and answers with its own error body.

namespace {

using routes::tag;
using routes::contentTypeOf;
using routes::elapsed;

// Log category shared by every handler in this file, so all conversion lines are filtered
// together.
const QString kCategory = QStringLiteral("http_api");

// Printer-language bytes as text: each byte becomes the character with that code, so that
// bytes of 0x80 and above travel as two-byte UTF-8 characters.
QString bytesAsText(const QByteArray& bytes)
{
    // A byte 0xB0 becomes U+00B0, so a reader that maps each character back to its code point gets
    // the original byte.
    return QString::fromLatin1(bytes);
}

// JSON text must be valid UTF-8; nlohmann::json refuses to dump a string holding a raw byte of
// 0x80 or above, so such output goes through Latin-1 first.
std::string bytesAsJsonText(const QByteArray& bytes)
{
    // Printer code is plain ASCII almost always, and then it is its own UTF-8.
    if (std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return bytes.toStdString();
    // A byte 0xFF becomes U+00FF and then the two UTF-8 bytes C3 BF.
    return bytesAsText(bytes).toStdString();
}

// "dpi": a decimal number, 203 when absent or not a number.
double queryDpi(const HttpRequest& request)
{
    // Accepts "300" or "300.5"; a value such as "abc" falls back to 203, and a parsed value is
    // passed on whatever its sign or size.
    if (const std::optional<QString> text = request.queryValue(QStringLiteral("dpi"))) {
        bool ok = false;
        const double value = text->toDouble(&ok);
        if (ok)
            return value;
    }
    return 203.0;
}

// "threshold": an integer, 128 when absent or not an integer.
qint64 queryThreshold(const HttpRequest& request)
{
    if (const std::optional<QString> text = request.queryValue(QStringLiteral("threshold"))) {
        bool ok = false;
        // Trimmed so " 150 " parses; "150.5" or "x" is not an integer and gives 128.
        const qint64 value = text->trimmed().toLongLong(&ok);
        if (ok)
            return value;
    }
    return 128;
}

// Grey levels run from 0 to 255, so every threshold at or below 0 (nothing dark) or at or
// above 256 (everything dark) acts like those bounds.
int encoderThreshold(qint64 threshold)
{
    // Clamped as a 64-bit value before the cast, so a huge query such as 5000000000 becomes 256
    // instead of wrapping inside int; -5 becomes 0.
    return static_cast<int>(std::clamp<qint64>(threshold, 0, 256));
}

// Only "1" or "true" in any letter case count; an absent parameter, "yes" or "0" is false.
bool isTrueFlag(const std::optional<QString>& value)
{
    return value && (*value == QLatin1String("1") || value->toLower() == QLatin1String("true"));
}

QString dpiText(double dpi)
{
    // Formatted the way the JSON answer prints the number, so the log shows 203.0 exactly as the
    // "dpi" member does.
    return QString::fromStdString(nlohmann::ordered_json(dpi).dump());
}

// A black-and-white picture (the rendered page's BMP) as a 1-bit PNG.
QByteArray monochromePng(const QByteArray& bmp)
{
    // ThresholdDither maps each pixel straight to black or white with no error diffusion; data
    // that does not decode as BMP gives a null image, and the PNG then stays empty.
    const QImage page = QImage::fromData(bmp, "BMP").convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
    QByteArray png;
    QBuffer buffer(&png);
    // The buffer writes straight into png, which is returned once save has finished.
    buffer.open(QIODevice::WriteOnly);
    page.save(&buffer, "PNG");
    return png;
}

// Replaces the file as a whole, so a reader never sees half of it and a failed write keeps
// the old one.
void writeWholeFile(const QString& path, const QByteArray& bytes)
{
    // A failed replacement becomes an exception, so in the multi-page loop the first failed write
    // stops the pages after it.
    if (const std::optional<QString> failure = filewriting::replaceFile(path, bytes))
        throw std::runtime_error(("Não foi possível gravar " + path + ": " + *failure).toStdString());
}

QString outputPath(const QString& folder, const QString& name)
{
    // Folder "C:/out" and "page1.pcx" give "C:\out\page1.pcx" on Windows.
    return QDir::toNativeSeparators(folder + QLatin1Char('/') + name);
}

// The body as text in the charset of its content type (UTF-8 when none is named).
// Throws FormatError for bytes that are not valid in that charset.
QString bodyText(const HttpRequest& request)
{
    // Lowercased so "Charset=UTF-8" and "charset=utf-8" are found alike.
    const QString contentType = request.header(QStringLiteral("content-type")).value_or(QString()).toLower();
    QString charset;
    const qsizetype at = contentType.indexOf(QStringLiteral("charset="));
    if (at >= 0) {
        // "text/plain; charset=\"ISO-8859-1\"; x=y" keeps the text after the eight characters of
        // "charset=" up to the next ';', then trims and drops the quotes, giving "iso-8859-1".
        charset = contentType.mid(at + 8).section(QLatin1Char(';'), 0, 0).trimmed();
        charset.remove(QLatin1Char('"'));
    }
    if (charset.isEmpty() || charset == QLatin1String("utf-8") || charset == QLatin1String("utf8"))
        return bodydecoding::decodeUtf8Strict(request.body);
    // Stateless: the decoder carries nothing over between calls, and the whole body is decoded in
    // one call.
    QStringDecoder decoder(charset.toLatin1().constData(), QStringDecoder::Flag::Stateless);
    // An unknown charset name is not refused; the body is read as strict UTF-8 instead.
    if (!decoder.isValid())
        return bodydecoding::decodeUtf8Strict(request.body);
    QString text = decoder.decode(request.body);
    // Invalid bytes are reported only after the whole body has been decoded.
    if (decoder.hasError())
        throw FormatError("texto inválido para o charset " + charset.toStdString());
    return text;
}

// Shared 400 answer for the BMP routes when extraction yields no bytes.
HttpResponse noBmpAnswer()
{
    return HttpResponse::jsonError(
        400, QStringLiteral("Nenhum arquivo BMP fornecido"),
        QStringLiteral("Envie um arquivo BMP via multipart/form-data (campo: bmp_file) ou como dados binários"));
}

// Shared 400 answer for the PDF routes when extraction yields no bytes.
HttpResponse noPdfAnswer()
{
    return HttpResponse::jsonError(
        400, QStringLiteral("Nenhum arquivo PDF fornecido"),
        QStringLiteral("Envie um arquivo PDF via multipart/form-data (campo: pdf_file) ou como dados binários"));
}

} // namespace

// Extracts the BMP (a multipart field or the raw body), converts it to ZPL and returns it as a
// text attachment named converted.zpl.
QCoro::Task<HttpResponse> HttpApiServer::_handleBmpToZplConversion(HttpRequest& request)
{
    const QString id = tag(request);
    std::exception_ptr failure;
    try {
        AppLogger::i(id + QStringLiteral("bmp->zpl: requisição recebida ct=") + contentTypeOf(request), kCategory);
        QElapsedTimer timer;
        timer.start();
        // An empty result means neither a file field nor binary data was found, and the request
        // gets a 400.
        QByteArray data = co_await bodydecoding::extractBmpDataOffLoop(request);
        if (data.isEmpty())
            co_return noBmpAnswer();
        AppLogger::d(id + QStringLiteral("conv bmp->zpl: inLen=") + QString::number(data.size()) + QStringLiteral(" decode=")
                         + elapsed(timer) + QStringLiteral("ms"),
                     kCategory);
        timer.restart();
        // The BMP is moved into the service because nothing later in the handler reads it.
        const QByteArray zpl = co_await m_apiService.convertBmpToPrinterProtocol(std::move(data), QStringLiteral("zpl"));
        AppLogger::i(id + QStringLiteral("conv bmp->zpl: outLen=") + QString::number(zpl.size()) + QStringLiteral(" em ")
                         + elapsed(timer) + QStringLiteral("ms"),
                     kCategory);
        // Sent as text via bytesAsText so every byte of the printer code survives as one
        // character.
        HttpResponse response = HttpResponse::text(200, bytesAsText(zpl));
        response.headers.set(QStringLiteral("Content-Disposition"), QStringLiteral("attachment; filename=\"converted.zpl\""));
        co_return response;
    } catch (...) {
        failure = std::current_exception();
    }
    // A busy refusal takes precedence over the generic 500.
    if (std::optional<HttpResponse> busy = routes::busyAnswer(failure))
        co_return *busy;
    const QString error = exceptionText(failure);
    AppLogger::e(id + QStringLiteral("conv_err bmp->zpl"), error, kCategory);
    ErrorLogger::logError(kCategory, error, QStringLiteral("Erro na conversão BMP para ZPL"));
    co_return HttpResponse::jsonError(500, QStringLiteral("Erro na conversão BMP para ZPL"), error);
}

// Same flow as the ZPL route with "ppla" as the protocol and converted.ppla as the file name; its
// failures go only to ErrorLogger, with no AppLogger error line.
QCoro::Task<HttpResponse> HttpApiServer::_handleBmpToPplaConversion(HttpRequest& request)
{
    const QString id = tag(request);
    std::exception_ptr failure;
    try {
        AppLogger::i(id + QStringLiteral("bmp->ppla: requisição recebida ct=") + contentTypeOf(request), kCategory);
        QElapsedTimer timer;
        timer.start();
        QByteArray data = co_await bodydecoding::extractBmpDataOffLoop(request);
        if (data.isEmpty())
            co_return noBmpAnswer();
        AppLogger::d(id + QStringLiteral("conv bmp->ppla: inLen=") + QString::number(data.size())
                         + QStringLiteral(" decode=") + elapsed(timer) + QStringLiteral("ms"),
                     kCategory);
        timer.restart();
        const QByteArray ppla = co_await m_apiService.convertBmpToPrinterProtocol(std::move(data), QStringLiteral("ppla"));
        AppLogger::i(id + QStringLiteral("conv bmp->ppla: outLen=") + QString::number(ppla.size()) + QStringLiteral(" em ")
                         + elapsed(timer) + QStringLiteral("ms"),
                     kCategory);
        HttpResponse response = HttpResponse::text(200, bytesAsText(ppla));
        response.headers.set(QStringLiteral("Content-Disposition"),
                             QStringLiteral("attachment; filename=\"converted.ppla\""));
        co_return response;
    } catch (...) {
        failure = std::current_exception();
    }
    if (std::optional<HttpResponse> busy = routes::busyAnswer(failure))
        co_return *busy;
    const QString error = exceptionText(failure);
    ErrorLogger::logError(kCategory, error, QStringLiteral("Erro na conversão BMP para PPLA"));
    co_return HttpResponse::jsonError(500, QStringLiteral("Erro na conversão BMP para PPLA"), error);
}

// Renders the PDF to a monochrome BMP once, builds a PNG preview from it and converts the same
// bitmap to ZPL, answering JSON with zpl_data and the preview as a data URL.
QCoro::Task<HttpResponse> HttpApiServer::_handlePdfToZplConversion(HttpRequest& request)
{
    const QString id = tag(request);
    std::exception_ptr failure;
    try {
        AppLogger::i(id + QStringLiteral("pdf->zpl(convert): requisição recebida ct=") + contentTypeOf(request), kCategory);
        const QByteArray pdf = co_await bodydecoding::extractPdfDataOffLoop(request);
        if (pdf.isEmpty())
            co_return noPdfAnswer();

        AppLogger::d(id + QStringLiteral("pdf->zpl(convert): iniciando render PDF->BMP..."), kCategory);
        QElapsedTimer timer;
        timer.start();
        // This bitmap feeds both the preview and the ZPL, so the two always show the same
        // rendering.
        const QByteArray bmp = co_await m_apiService.convertPdfToBmpMonochrome(pdf);
        AppLogger::i(id + QStringLiteral("pdf->zpl(convert): BMP gerado bytes=") + QString::number(bmp.size())
                         + QStringLiteral(" em ") + elapsed(timer) + QStringLiteral("ms"),
                     kCategory);
        // The preview as a 1-bit PNG: the page is black and white, and a 24-bit BMP of an A4
        // page is megabytes of Base64 for the answer. Encoded on a worker.
        auto previewing = offloop::run([bmp] { return QByteArrayLiteral("data:image/png;base64,") + monochromePng(bmp).toBase64(); });
        // The preview is awaited before the ZPL conversion starts, so the two stages run one after
        // the other.
        const QByteArray preview = co_await previewing;

        AppLogger::d(id + QStringLiteral("pdf->zpl(convert): iniciando conversão para ZPL..."), kCategory);
        timer.restart();
        // The page is rendered once: the ZPL comes from the same monochrome bitmap as the
        // preview, exactly as the PDF-to-ZPL conversion would make it.
        const QString protocol = QStringLiteral("zpl");
        const QByteArray zpl = co_await m_apiService.convertBmpToPrinterProtocol(bmp, protocol);
        AppLogger::i(id + QStringLiteral("pdf->zpl(convert): ZPL gerado bytes=") + QString::number(zpl.size())
                         + QStringLiteral(" em ") + elapsed(timer) + QStringLiteral("ms"),
                     kCategory);

        // The callback is optional and receives the same data URL that goes into the answer.
        if (m_imagePreviewCallback)
            m_imagePreviewCallback(QString::fromLatin1(preview));

        nlohmann::ordered_json body;
        body["success"] = true;
        // bytesAsJsonText keeps the JSON valid when the ZPL holds bytes of 0x80 or above.
        body["zpl_data"] = bytesAsJsonText(zpl);
        body["bmp_image"] = preview.toStdString();
        body["message"] = "Conversão PDF para ZPL realizada com sucesso";
        co_return HttpResponse::json(200, body);
    } catch (...) {
        failure = std::current_exception();
    }
    if (std::optional<HttpResponse> busy = routes::busyAnswer(failure))
        co_return *busy;
    // A PDF that could not be read gets its own answer before the generic 500.
    if (std::optional<HttpResponse> answer = routes::invalidPdfAnswer(failure, id + QStringLiteral("pdf->zpl(convert)")))
        co_return *answer;
    co_return HttpResponse::jsonError(500, QStringLiteral("Erro na conversão PDF para ZPL"), exceptionText(failure));
}

QCoro::Task<HttpResponse> HttpApiServer::_handlePdfToPcxConversion(HttpRequest& request)
{
    const QString id = tag(request);
    std::exception_ptr failure;
    try {
        AppLogger::i(id + QStringLiteral("pdf->pcx: requisição recebida ct=") + contentTypeOf(request), kCategory);
        QByteArray pdf = co_await bodydecoding::extractPdfDataOffLoop(request);
        if (pdf.isEmpty())
            co_return noPdfAnswer();

        // The threshold is logged and answered as given; only the encoder receives the clamped
        // value, so threshold=999 is reported as 999 but encoded as 256.
        const double dpi = queryDpi(request);
        const qint64 threshold = queryThreshold(request);
        AppLogger::d(id + QStringLiteral("pdf->pcx: rasterizando primeira página (dpi=") + dpiText(dpi)
                         + QStringLiteral(", threshold=") + QString::number(threshold)
                         + QStringLiteral(", invert=false)..."),
                     kCategory);
        QElapsedTimer timer;
        timer.start();
        const PdfPageResult page =
            co_await m_apiService.convertPdfToPcxFirstPageWithPng(std::move(pdf), encoderThreshold(threshold), dpi);
        AppLogger::i(id + QStringLiteral("pdf->pcx: gerado PCX=") + QString::number(page.pcx.size()) + QStringLiteral("B PNG=")
                         + QString::number(page.png.size()) + QStringLiteral("B em ") + elapsed(timer)
                         + QStringLiteral("ms"),
                     kCategory);

        timer.restart();
        // The files are written (and flushed to disk) on a worker.
        auto saving = offloop::runBlocking([pcx = page.pcx, png = page.png] {
            const QString folder = ApiService::pcxOutputFolder();
            writeWholeFile(outputPath(folder, QStringLiteral("page1.pcx")), pcx);
            writeWholeFile(outputPath(folder, QStringLiteral("page1.png")), png);
            return folder;
        });
        const QString folder = co_await saving;
        // Paths are rebuilt from the returned folder exactly as the worker built them, so the
        // answer names the files that were written.
        const QString pcxPath = outputPath(folder, QStringLiteral("page1.pcx"));
        const QString pngPath = outputPath(folder, QStringLiteral("page1.png"));
        AppLogger::i(id + QStringLiteral("pdf->pcx: arquivos salvos em ") + elapsed(timer) + QStringLiteral("ms dir=")
                         + QDir::toNativeSeparators(folder),
                     kCategory);

        // Either flag switches the answer from a binary download to JSON.
        const bool jsonMode = isTrueFlag(request.queryValue(QStringLiteral("includePng")))
                              || isTrueFlag(request.queryValue(QStringLiteral("debug")));
        if (!jsonMode) {
            // Default answer: the PCX bytes alone as an attachment.
            HttpResponse response = HttpResponse::bytes(200, page.pcx, QStringLiteral("application/octet-stream"));
            response.headers.set(QStringLiteral("Content-Disposition"), QStringLiteral("attachment; filename=\"page1.pcx\""));
            co_return response;
        }
        nlohmann::ordered_json body;
        body["success"] = true;
        body["dpi"] = dpi;
        body["threshold"] = threshold;
        body["invert"] = false;
        body["pcxBase64"] = page.pcx.toBase64().toStdString();
        body["pngBase64"] = page.png.toBase64().toStdString();
        nlohmann::ordered_json saved;
        saved["pcx"] = pcxPath.toStdString();
        saved["png"] = pngPath.toStdString();
        body["saved"] = saved;
        co_return HttpResponse::json(200, body);
    } catch (...) {
        failure = std::current_exception();
    }
    if (std::optional<HttpResponse> busy = routes::busyAnswer(failure))
        co_return *busy;
    if (std::optional<HttpResponse> answer = routes::invalidPdfAnswer(failure, id + QStringLiteral("pdf->pcx")))
        co_return *answer;
    co_return HttpResponse::jsonError(500, QStringLiteral("Erro na conversão PDF para PCX"), exceptionText(failure));
}

// Converts every page, writes page1.pcx/page1.png up to pageN, replacing same-named files, and
// always answers JSON with the count and one entry per page.
QCoro::Task<HttpResponse> HttpApiServer::_handlePdfToPcxMultipleConversion(HttpRequest& request)
{
    const QString id = tag(request);
    std::exception_ptr failure;
    try {
        AppLogger::i(id + QStringLiteral("pdf->pcx(multi): requisição recebida ct=") + contentTypeOf(request), kCategory);
        QByteArray pdf = co_await bodydecoding::extractPdfDataOffLoop(request);
        if (pdf.isEmpty())
            co_return noPdfAnswer();

        const double dpi = queryDpi(request);
        const qint64 threshold = queryThreshold(request);
        AppLogger::d(id + QStringLiteral("pdf->pcx(multi): iniciando conversão de todas as páginas (dpi=") + dpiText(dpi)
                         + QStringLiteral(", threshold=") + QString::number(threshold)
                         + QStringLiteral(", invert=false)..."),
                     kCategory);
        QElapsedTimer timer;
        timer.start();
        const QList<PdfPageResult> pages =
            co_await m_apiService.convertPdfToPcxAllPagesWithPng(std::move(pdf), encoderThreshold(threshold), dpi);
        AppLogger::i(id + QStringLiteral("pdf->pcx(multi): ") + QString::number(pages.size())
                         + QStringLiteral(" páginas convertidas em ") + elapsed(timer) + QStringLiteral("ms"),
                     kCategory);

        timer.restart();
        // Writing every page's files and the answer of all pages in Base64 happen on a worker.
        auto saving = offloop::runBlocking([pages, dpi, threshold] {
            const QString folder = ApiService::pcxOutputFolder();
            nlohmann::ordered_json files = nlohmann::ordered_json::array();
            // Files are numbered from 1: index 0 becomes page1.pcx and page1.png.
            for (qsizetype i = 0; i < pages.size(); ++i) {
                const QString n = QString::number(i + 1);
                const QString pcxName = QStringLiteral("page") + n + QStringLiteral(".pcx");
                const QString pcxPath = outputPath(folder, pcxName);
                const QString pngPath = outputPath(folder, QStringLiteral("page") + n + QStringLiteral(".png"));
                writeWholeFile(pcxPath, pages[i].pcx);
                writeWholeFile(pngPath, pages[i].png);
                nlohmann::ordered_json entry;
                entry["index"] = i + 1;
                entry["filename"] = pcxName.toStdString();
                entry["base64"] = pages[i].pcx.toBase64().toStdString();
                entry["pngBase64"] = pages[i].png.toBase64().toStdString();
                nlohmann::ordered_json saved;
                saved["pcx"] = pcxPath.toStdString();
                saved["png"] = pngPath.toStdString();
                entry["saved"] = saved;
                files.push_back(std::move(entry));
            }
            nlohmann::ordered_json body;
            // count equals the number of entries in files, since each page adds exactly one.
            body["count"] = pages.size();
            body["files"] = std::move(files);
            body["dpi"] = dpi;
            body["threshold"] = threshold;
            body["invert"] = false;
            // The folder is returned beside the response only for the log line that follows.
            return std::make_pair(folder, HttpResponse::json(200, body));
        });
        std::pair<QString, HttpResponse> saved = co_await saving;
        AppLogger::i(id + QStringLiteral("pdf->pcx(multi): arquivos salvos em ") + elapsed(timer)
                         + QStringLiteral("ms dir=") + QDir::toNativeSeparators(saved.first),
                     kCategory);
        // Moved out so the large Base64 body is not copied again.
        co_return std::move(saved.second);
    } catch (...) {
        failure = std::current_exception();
    }
    if (std::optional<HttpResponse> busy = routes::busyAnswer(failure))
        co_return *busy;
    if (std::optional<HttpResponse> answer = routes::invalidPdfAnswer(failure, id + QStringLiteral("pdf->pcx(multi)")))
        co_return *answer;
    co_return HttpResponse::jsonError(500, QStringLiteral("Erro na conversão PDF para PCX (múltiplas páginas)"),
                                      exceptionText(failure));
}

namespace {

// The BMP of a base64 upload, or the answer that refuses the upload.
struct Base64Bmp {
    // Empty whenever refusal is set.
    QByteArray bmp;
    // When set, the handler returns this answer unchanged and never converts.
    std::optional<HttpResponse> refusal;
};

// Reports every parse, Base64 and format problem as a ready 400 answer instead of throwing; it
// receives a bare copy of the request so it can run on a worker.
Base64Bmp readBase64Bmp(const HttpRequest& request, const QString& id)
{
    nlohmann::ordered_json json;
    std::optional<QString> jsonError;
    try {
        json = bodydecoding::parseJsonObject(bodyText(request));
    } catch (const std::exception& e) {
        jsonError = exceptionText(e);
    }
    // A body that parses but is not an object is refused like one that does not parse.
    if (jsonError || !json.is_object()) {
        AppLogger::w(id + QStringLiteral("base64_bmp->zpl: JSON inválido"), kCategory);
        ErrorLogger::logError(kCategory, jsonError, QStringLiteral("JSON inválido em base64_bmp->zpl"));
        return {{}, HttpResponse::jsonError(400, QStringLiteral("JSON inválido"),
                                            QStringLiteral("O corpo da requisição deve ser um JSON válido com o campo \"bmp_base64\""))};
    }

    const auto field = json.find("bmp_base64");
    if (field == json.end() || field->is_null())
        return {{}, HttpResponse::jsonError(
                        400, QStringLiteral("Campo obrigatório ausente"),
                        QStringLiteral("O campo \"bmp_base64\" é obrigatório e deve conter os dados BMP codificados em base64"))};

    // A non-text value is passed on as its JSON text, so a number 123 reaches the Base64 decoder
    // as "123".
    QString text = field->is_string() ? QString::fromStdString(field->get<std::string>())
                                      : QString::fromStdString(field->dump());
    // A data URL ("data:image/bmp;base64,...") carries the Base64 after its comma.
    const qsizetype comma = text.lastIndexOf(QLatin1Char(','));
    // "data:image/bmp;base64,Qk0..." keeps "Qk0..."; Base64 itself has no comma, so plain Base64
    // passes whole.
    if (comma >= 0)
        text = text.mid(comma + 1);

    QByteArray bmp;
    std::optional<QString> base64Error;
    try {
        // The strict decoder throws on invalid input, which is caught and turned into the refusal
        // below.
        bmp = bodydecoding::decodeBase64Strict(text.toUtf8());
    } catch (const std::exception& e) {
        base64Error = exceptionText(e);
    }
    if (base64Error) {
        AppLogger::w(id + QStringLiteral("base64_bmp->zpl: Base64 inválido"), kCategory);
        ErrorLogger::logError(kCategory, base64Error, QStringLiteral("Base64 inválido em base64_bmp->zpl"));
        return {{}, HttpResponse::jsonError(400, QStringLiteral("Base64 inválido"),
                                            QStringLiteral("Os dados base64 fornecidos são inválidos: ") + *base64Error)};
    }
    if (bmp.isEmpty())
        return {{}, HttpResponse::jsonError(400, QStringLiteral("Dados BMP vazios"),
                                            QStringLiteral("Os dados BMP decodificados estão vazios"))};
    // Every BMP file begins with the bytes 'B' 'M'; anything else is refused before conversion.
    if (bmp.size() < 2 || bmp[0] != 'B' || bmp[1] != 'M')
        return {{}, HttpResponse::jsonError(400, QStringLiteral("Formato BMP inválido"),
                                            QStringLiteral("Os dados fornecidos não parecem ser um arquivo BMP válido"))};
    return {std::move(bmp), std::nullopt};
}

} // namespace

// Expects a JSON body with "bmp_base64" (plain Base64 or a data URL), converts the decoded BMP to
// ZPL and answers JSON with zpl_data.
QCoro::Task<HttpResponse> HttpApiServer::_handleBase64BmpToZplConversion(HttpRequest& request)
{
    const QString id = tag(request);
    std::exception_ptr failure;
    try {
        AppLogger::i(id + QStringLiteral("base64_bmp->zpl: start"), kCategory);

        // Parsing the JSON and decoding the Base64 of a large upload happen on a worker.
        auto reading = [bare = bodydecoding::bareCopy(request), id] { return readBase64Bmp(bare, id); };
        Base64Bmp upload = co_await bodydecoding::runOffLoopWhenLarge(request.body.size(), std::move(reading));
        // Refusals from reading the upload are returned as they are, with no 500 logging.
        if (upload.refusal)
            co_return *upload.refusal;

        AppLogger::d(id + QStringLiteral("base64_bmp->zpl: inLen=") + QString::number(upload.bmp.size()), kCategory);
        // The decoded BMP is moved in because the upload is not read again.
        const QByteArray zpl = co_await m_apiService.convertBmpToPrinterProtocol(std::move(upload.bmp), QStringLiteral("zpl"));
        AppLogger::i(id + QStringLiteral("base64_bmp->zpl: outLen=") + QString::number(zpl.size()), kCategory);

        nlohmann::ordered_json body;
        body["success"] = true;
        body["zpl_data"] = bytesAsJsonText(zpl);
        body["message"] = "Conversão BMP para ZPL realizada com sucesso";
        co_return HttpResponse::json(200, body);
    } catch (...) {
        failure = std::current_exception();
    }
    // Only a busy refusal is treated apart; every other failure becomes the generic 500.
    if (std::optional<HttpResponse> busy = routes::busyAnswer(failure))
        co_return *busy;
    const QString error = exceptionText(failure);
    ErrorLogger::logError(kCategory, error, QStringLiteral("Erro na conversão base64 BMP para ZPL"));
    co_return HttpResponse::jsonError(500, QStringLiteral("Erro na conversão BMP para ZPL"), error);
}
