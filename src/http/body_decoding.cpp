/*
 * Turns request bodies into file bytes or a JSON object. File uploads go through extractFile,
 * which takes a multipart part, a Base64 data URL or the raw body, in that order; the off-loop
 * variants run the same code on a worker over a bareCopy once the body reaches kOffLoopBytes. JSON
 * bodies are gunzipped when the Content-Encoding says gzip, measured by checkJsonBounds and only
 * then parsed with a depth callback. Batch bodies first have their "images" entries counted by a
 * SAX pass. The process-wide g_jsonLimits is copied once per parse, so the byte scan and the
 * parser hold the same bounds.
 */
#include "http/body_decoding.h"

#include "async/off_loop.h"
#include "logging/app_logger.h"
#include "logging/log_sanitizer.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <zlib.h>

#include <array>
#include <limits>
#include <memory>

namespace bodydecoding {

namespace {

const QString kCategory = QStringLiteral("http_api");

// Log prefix "[<id>] " put before each log line of one request, so the lines of requests handled
// at the same time can be told apart.
QString prefixOf(const HttpRequest& request)
{
    return QLatin1Char('[') + request.reqId() + QStringLiteral("] ");
}

enum class FileKind { bmp, pdf };

// Only the first 500 bytes of a part are searched: a part's header lines are looked for there, and
// a part of many megabytes is never searched whole. A pdf_file name or any filename qualifies for
// both kinds; bmp_file qualifies only for BMP.
bool acceptsPart(QByteArrayView part, FileKind kind)
{
    const QLatin1StringView head(part.first(std::min<qsizetype>(part.size(), 500)));
    if (head.contains(QLatin1String("name=\"pdf_file\"")) || head.contains(QLatin1String("filename=")))
        return true;
    return kind == FileKind::bmp && head.contains(QLatin1String("name=\"bmp_file\""));
}

// Trace with boundary B: for body `--B\r\n<headers>\r\n\r\nDATA\r\n--B--`, the first part runs
// from after `--B` to the next `--B`; its headers end at the blank line and the trailing CRLF is
// cut, so DATA is returned. The closing `--B--` leaves a part of just `--`, which is not accepted.
QByteArray parseMultipart(QByteArrayView body, const QString& boundary, FileKind kind)
{
    // The delimiter is compared character by character with the body's bytes; a boundary
    // with characters beyond one byte can never match.
    QByteArray delimiter("--");
    for (QChar c : boundary) {
        if (c.unicode() > 0xff)
            return {};
        delimiter.append(static_cast<char>(c.unicode()));
    }
    static constexpr char kBlankLine[] = "\r\n\r\n";
    const qsizetype n = body.size();
    qsizetype a = 0;
    // `a` is where the next delimiter search starts. Each part runs from just after one delimiter
    // to the start of the next, or to the end of the body when no delimiter follows, and then `a`
    // becomes that end.
    while (a < n) {
        const qsizetype start = findBytesInList(body, delimiter, a);
        if (start < 0)
            break;
        const qsizetype b = start + delimiter.size();
        const qsizetype next = findBytesInList(body, delimiter, b);
        a = next < 0 ? n : next;
        // Two adjacent delimiters enclose nothing; that empty part is skipped.
        if (b >= a)
            continue;
        const QByteArrayView part = body.sliced(b, a - b);
        if (!acceptsPart(part, kind))
            continue;
        // A part's headers end at its first blank line; a part without one has no content and is
        // skipped.
        const qsizetype blank = findBytesInList(part, QByteArrayView(kBlankLine, 4), 0);
        if (blank < 0)
            continue;
        qsizetype contentEnd = part.size();
        // The CRLF just before the next delimiter belongs to the delimiter line, not to the file.
        if (part.endsWith("\r\n"))
            contentEnd -= 2;
        const qsizetype contentStart = blank + 4;
        // An accepted part with empty content does not end the search; the first accepted part
        // that has content wins.
        if (contentStart < contentEnd)
            return part.sliced(contentStart, contentEnd - contentStart).toByteArray();
    }
    return {};
}

// The standard and URL-safe alphabets map to the same values, so a text mixing them still decodes.
// Everything else, '=' included, gives -1.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+' || c == '-')
        return 62;
    if (c == '/' || c == '_')
        return 63;
    return -1;
}

// Checked in order: multipart form (when the content type says so), then a data URL, then the raw
// body as it is. Only the BMP path writes the progress log lines.
QByteArray extractFile(const HttpRequest& request, FileKind kind)
{
    const bool bmp = kind == FileKind::bmp;
    const QString prefix = prefixOf(request);
    const std::optional<QString> contentType = request.header(QStringLiteral("content-type"));
    if (bmp)
        AppLogger::d(prefix + QStringLiteral("decode_bmp: content-type=") + contentType.value_or(QStringLiteral("-")),
                     kCategory);
    // A missing Content-Type becomes an empty string, so the multipart test fails and the data-URL
    // and raw paths are tried.
    const QString ct = contentType.value_or(QString());
    if (ct.contains(QLatin1String("multipart/form-data"))) {
        try {
            const QString boundary = extractBoundary(ct);
            if (bmp)
                AppLogger::d(prefix + QStringLiteral("decode_bmp: multipart bytes=") + QString::number(request.body.size()),
                             kCategory);
            QByteArray result = bmp ? parseMultipartBmpFile(request.body, boundary)
                                    : parseMultipartPdfFile(request.body, boundary);
            if (bmp)
                AppLogger::i(prefix + QStringLiteral("decode_bmp: multipart extracted len=") + QString::number(result.size()),
                             kCategory);
            return result;
        } catch (const std::exception& e) {
            // A broken form counts as "no file": the endpoint answers its 400.
            if (bmp) {
                AppLogger::e(prefix + QStringLiteral("decode_bmp: erro multipart"), exceptionText(e), kCategory);
                ErrorLogger::logError(kCategory, exceptionText(e), QStringLiteral("Erro ao extrair BMP do request"));
            } else {
                AppLogger::e(prefix + QStringLiteral("decode_pdf: erro multipart"), exceptionText(e), kCategory);
            }
            return {};
        }
    }
    const QByteArray& body = request.body;
    // Everything after the first comma is read as Base64, whatever media type the URL names. A
    // FormatError from decodeBase64Strict is not caught here and reaches the caller. A data URL
    // without a comma falls through and is returned raw.
    if (body.startsWith("data:")) {
        const qsizetype comma = body.indexOf(',');
        if (comma >= 0) {
            QByteArray decoded = decodeBase64Strict(QByteArrayView(body).sliced(comma + 1));
            if (bmp)
                AppLogger::i(prefix + QStringLiteral("decode_bmp: data-url extracted len=") + QString::number(decoded.size()),
                             kCategory);
            return decoded;
        }
    }
    if (bmp)
        AppLogger::i(prefix + QStringLiteral("decode_bmp: raw bytes len=") + QString::number(body.size()), kCategory);
    return body;
}

QString hexByte(char c)
{
    return QStringLiteral("%1").arg(static_cast<unsigned char>(c), 2, 16, QLatin1Char('0'));
}

// Example: a 5000-byte body is read as its first 1600 bytes; that text is longer than 100
// characters, so its first 400 characters are masked and the result is cut to 100 characters plus
// "...".
QString previewOf(QByteArrayView bytes)
{
    // Secret values are masked before the cut, so a token is never half-shown; only a
    // bounded window is looked at, so a megabyte body costs no more than a short one.
    const QString text = QString::fromUtf8(bytes.first(std::min<qsizetype>(bytes.size(), 1600)));
    if (text.size() <= 100)
        return logsafe::masked(text);
    return logsafe::masked(text.left(400)).left(100) + QStringLiteral("...");
}

} // namespace

// Edge cases are settled before indexOf: a negative start is clamped, so start -5 searches from 0.
qsizetype findBytesInList(QByteArrayView bytes, QByteArrayView pattern, qsizetype start)
{
    if (pattern.isEmpty())
        return -1;
    if (start < 0)
        start = 0;
    if (start >= bytes.size())
        return -1;
    return bytes.indexOf(pattern, start);
}

// Example: `multipart/form-data; boundary="xyz"; charset=utf-8` captures `"xyz"` (everything up to
// the next ';') and drops the quotes, giving xyz. Spaces before the ';' stay in the capture. The
// expression is built once and reused.
QString extractBoundary(const QString& contentType)
{
    static const QRegularExpression re(QStringLiteral("boundary=([^;]+)"));
    const QRegularExpressionMatch match = re.match(contentType);
    if (!match.hasMatch())
        throw std::runtime_error("Boundary não encontrado no Content-Type");
    QString boundary = match.captured(1);
    boundary.remove(QLatin1Char('"'));
    return boundary;
}

QByteArray parseMultipartBmpFile(QByteArrayView body, const QString& boundary)
{
    return parseMultipart(body, boundary, FileKind::bmp);
}

QByteArray parseMultipartPdfFile(QByteArrayView body, const QString& boundary)
{
    return parseMultipart(body, boundary, FileKind::pdf);
}

// Example: "abc=" has length 4 and one pad; the three letters give 18 bits, two whole bytes are
// emitted and the 2 leftover bits are dropped. An empty text yields an empty array. A '=' anywhere
// but the last two places throws as an unexpected character.
QByteArray decodeBase64Strict(QByteArrayView text)
{
    if (text.size() % 4 != 0)
        throw FormatError("Base64 inválido: comprimento " + std::to_string(text.size()) + " não é múltiplo de 4");
    qsizetype padding = 0;
    if (text.endsWith("=="))
        padding = 2;
    else if (text.endsWith('='))
        padding = 1;
    QByteArray out;
    out.reserve(text.size() / 4 * 3);
    quint32 acc = 0;
    int bits = 0;
    for (qsizetype i = 0; i < text.size() - padding; ++i) {
        const int v = base64Value(text[i]);
        if (v < 0)
            throw FormatError("Base64 inválido: caractere inesperado na posição " + std::to_string(i));
        // The mask keeps acc within 24 bits: only the `bits` not yet emitted plus the new 6 are
        // ever read, so older bits may be discarded.
        acc = ((acc << 6) | static_cast<quint32>(v)) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.append(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

QByteArray gunzip(QByteArrayView data, qsizetype maxOutput)
{
    z_stream zs{};
    // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer, not a zlib or raw
    // stream.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
        throw FormatError("falha ao iniciar o descompressor");
    // inflateEnd runs on every exit, the throws included, so the decompressor's state is always
    // released.
    const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    QByteArray out;
    std::array<char, 64 * 1024> chunk{};
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
        zs.avail_out = static_cast<uInt>(chunk.size());
        const int ret = inflate(&zs, Z_NO_FLUSH);
        const qsizetype produced = static_cast<qsizetype>(chunk.size() - zs.avail_out);
        // The limit is checked before the bytes are appended, so `out` never grows past maxOutput.
        // With the default of 256 MiB the message says "256 MiB".
        if (out.size() + produced > maxOutput)
            throw FormatError("dados descomprimidos excedem o limite de " + std::to_string(maxOutput / (1024 * 1024))
                              + " MiB");
        out.append(chunk.data(), produced);
        // Input left after a member's end starts another gzip member, which inflateReset prepares
        // for; a body of two concatenated gzip files comes out as their joined contents.
        if (ret == Z_STREAM_END) {
            if (zs.avail_in == 0)
                return out;
            // Another gzip member follows.
            if (inflateReset(&zs) != Z_OK)
                throw FormatError("falha ao reiniciar o descompressor");
            continue;
        }
        if (ret == Z_OK) {
            // Z_OK with the input used up and output space left means zlib wants input that does
            // not exist: the stream was cut short.
            if (zs.avail_in == 0 && zs.avail_out != 0)
                throw FormatError("dados gzip incompletos");
            continue;
        }
        // Z_BUF_ERROR: no progress was possible, which here also means the input ended early. Any
        // other code, such as a data error, is reported with zlib's own message when it gives one.
        if (ret == Z_BUF_ERROR)
            throw FormatError("dados gzip incompletos");
        throw FormatError(std::string("dados gzip inválidos (") + (zs.msg ? zs.msg : "erro de descompressão") + ")");
    }
}

// Stateless: nothing is carried between calls, so the view is judged as a whole and any malformed
// bytes set the error.
QString decodeUtf8Strict(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        throw FormatError("texto UTF-8 inválido");
    return text;
}

namespace {

// Bounds for every request document; setJsonLimits replaces them, jsonLimits hands out a copy.
JsonLimits g_jsonLimits;

// Whole MiB from 1 MiB up (truncated, so 1500000 gives "1 MiB"), plain bytes below ("500 bytes").
std::string mib(qint64 bytes)
{
    return bytes >= 1024 * 1024 ? std::to_string(bytes / (1024 * 1024)) + " MiB" : std::to_string(bytes) + " bytes";
}

} // namespace

void setJsonLimits(const JsonLimits& limits)
{
    g_jsonLimits = limits;
}

JsonLimits jsonLimits()
{
    return g_jsonLimits;
}

void checkJsonBounds(QByteArrayView utf8, const JsonLimits& limits)
{
    // Every value but the first is preceded by a comma or opens a container's first entry, so
    // commas plus opened containers plus one bound the values from above; strings are measured
    // between their quotes. Nothing here judges the syntax: the parser does that.
    qint64 values = 1;
    qint64 stringBytes = 0;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    const char* p = utf8.data();
    const char* const end = p + utf8.size();
    for (; p != end; ++p) {
        const char c = *p;
        // Inside a string a backslash marks the next byte as escaped, so `\"` does not end the
        // string.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                // The closing quote is not counted; the opening one reset the count, so each
                // string is measured on its own.
                inString = false;
                continue;
            }
            // Raw bytes between the quotes, escapes included: `a\"b` counts 4.
            if (++stringBytes > limits.maxStringBytes)
                throw FormatError("texto do JSON passa do limite de " + mib(limits.maxStringBytes));
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            stringBytes = 0;
            break;
        case '[':
        case '{':
            // An opened container is one level deeper and, through the fallthrough, also one more
            // value.
            if (++depth > limits.maxDepth)
                throw FormatError("JSON aninhado demais");
            [[fallthrough]];
        case ',':
            if (++values > limits.maxValues)
                throw FormatError("JSON com mais de " + std::to_string(limits.maxValues) + " valores");
            break;
        case ']':
        case '}':
            // A closing bracket only lowers the depth; it adds no value.
            --depth;
            break;
        default:
            break;
        }
    }
}

nlohmann::ordered_json parseJsonObject(QByteArrayView utf8)
{
    // One copy for both the byte scan and the parser callback, so a setJsonLimits call in between
    // cannot give them different bounds.
    const JsonLimits limits = g_jsonLimits;
    checkJsonBounds(utf8, limits);
    // Nesting is bounded again while parsing: printing or freeing a value nested thousands of
    // levels deep would recurse that deep.
    const nlohmann::ordered_json::parser_callback_t limitDepth = [max = limits.maxDepth](
                                                                     int depth, nlohmann::ordered_json::parse_event_t,
                                                                     nlohmann::ordered_json&) {
        // The FormatError thrown here is not a nlohmann exception, so it passes the catch below
        // unchanged.
        if (depth > max)
            throw FormatError("JSON aninhado demais");
        return true;
    };
    nlohmann::ordered_json value;
    try {
        value = nlohmann::ordered_json::parse(utf8.begin(), utf8.end(), limitDepth);
    } catch (const nlohmann::json::exception& e) {
        throw FormatError(e.what());
    }
    // A well-formed array, string or number is refused too: callers read named fields from an
    // object.
    if (!value.is_object())
        throw FormatError("o JSON recebido não é um objeto");
    return value;
}

nlohmann::ordered_json parseJsonObject(const QString& text)
{
    // The UTF-8 temporary lives until the call returns, so the view stays valid while it is
    // parsed.
    return parseJsonObject(QByteArrayView(text.toUtf8()));
}

QByteArray extractBmpData(const HttpRequest& request)
{
    return extractFile(request, FileKind::bmp);
}

QByteArray extractPdfData(const HttpRequest& request)
{
    return extractFile(request, FileKind::pdf);
}

// Only the body, the headers and the request id are copied; every other field keeps its default.
// The id goes into the context under the same key loggerImpl uses.
HttpRequest bareCopy(const HttpRequest& request)
{
    HttpRequest bare;
    bare.body = request.body;
    for (const auto& [name, value] : request.headers.items())
        bare.headers.add(name, value);
    bare.context.insert(QStringLiteral("reqId"), request.reqId());
    return bare;
}

namespace {

// Below kOffLoopBytes the work runs at once on the loop; at or above it, on a worker.
QCoro::Task<QByteArray> extractFileOffLoop(const HttpRequest& request, FileKind kind)
{
    if (request.body.size() < kOffLoopBytes)
        co_return extractFile(request, kind);
    // The future is named before it is awaited: a temporary inside the co_await expression
    // is not safe with this compiler.
    auto extracting = offloop::run([bare = bareCopy(request), kind] { return extractFile(bare, kind); });
    QByteArray data = co_await extracting;
    co_return data;
}

} // namespace

QCoro::Task<QByteArray> extractBmpDataOffLoop(const HttpRequest& request)
{
    return extractFileOffLoop(request, FileKind::bmp);
}

QCoro::Task<QByteArray> extractPdfDataOffLoop(const HttpRequest& request)
{
    return extractFileOffLoop(request, FileKind::pdf);
}

// Both %1 in the message take the same max; `limit` keeps it for callers that answer with it.
TooManyImages::TooManyImages(int max)
    : std::runtime_error(
          QStringLiteral("O lote tem mais de %1 imagens; envie no máximo %1 imagens por requisição").arg(max).toStdString())
    , limit(max)
{
}

namespace {

// Counts the entries of the top object's "images" array and stops once there are too many.
class ImageCounter : public nlohmann::json_sax<nlohmann::json> {
public:
    ImageCounter(qint64 stopAfter, qint64 stopAfterValues) : m_stopAfter(stopAfter), m_stopAfterValues(stopAfterValues) {}

    // Every scalar is one value; value() decides whether it is an image entry and whether parsing
    // goes on.
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    // value() runs before the depth rises, so an object that is an entry of "images" is counted at
    // depth 2, like a scalar.
    bool start_object(std::size_t) override
    {
        const bool go = value();
        ++m_depth;
        return go;
    }
    // Only a key of the top object (depth 1) can open the images array.
    bool key(string_t& name) override
    {
        m_imagesNext = m_depth == 1 && name == "images";
        return true;
    }
    bool end_object() override
    {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override
    {
        // Taken before value(), which clears m_imagesNext at depth 1.
        const bool opensImages = m_depth == 1 && m_imagesNext;
        const bool go = value();
        ++m_depth;
        if (opensImages) {
            m_inImages = true;
            found = true;
        }
        return go;
    }
    bool end_array() override
    {
        --m_depth;
        // Back at depth 1 only when the images array itself closes; arrays inside its entries
        // close at deeper levels.
        if (m_inImages && m_depth == 1)
            m_inImages = false;
        return true;
    }
    // Returning false stops the parse; whatever was counted so far stays.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    qint64 count = 0;
    bool found = false;

private:
    // A value begins at the current depth: an entry when it is directly inside "images".
    bool value()
    {
        if (m_inImages && m_depth == 2)
            ++count;
        // Any value at depth 1 uses up the key, so `"images": 5` leaves no flag behind for a later
        // array.
        if (m_depth == 1)
            m_imagesNext = false;
        // Parsing stops once count passes stopAfter or the values seen pass stopAfterValues: with
        // stopAfter 10 it ends at the 11th entry.
        return count <= m_stopAfter && ++m_values <= m_stopAfterValues;
    }

    qint64 m_stopAfter;
    qint64 m_stopAfterValues;
    qint64 m_values = 0;
    int m_depth = 0;
    bool m_imagesNext = false;
    bool m_inImages = false;
};

} // namespace

std::optional<qint64> countImages(QByteArrayView json, qint64 stopAfter, qint64 stopAfterValues)
{
    ImageCounter counter(stopAfter, stopAfterValues);
    // strict is false, so text after the first value is not an error here. The result of sax_parse
    // is not read: a stop or a syntax error keeps what was counted.
    nlohmann::json::sax_parse(json.begin(), json.end(), &counter, nlohmann::json::input_format_t::json, false);
    // No "images" array was opened before the parse ended: nothing to judge.
    if (!counter.found)
        return std::nullopt;
    return counter.count;
}

nlohmann::ordered_json decodeBatchBody(const HttpRequest& request, int maxImages)
{
    QByteArray inflated;
    QByteArrayView text = request.body;
    const std::optional<QString> ce = request.header(QStringLiteral("content-encoding"));
    // When gunzip fails, decodeRequestBody runs the same gunzip again and reports the failure with
    // its own message.
    if (ce && ce->toLower().contains(QLatin1String("gzip"))) {
        try {
            inflated = gunzip(request.body);
            text = inflated;
        } catch (const std::exception&) {
            // decodeRequestBody reports the bad gzip data in its own words.
            return decodeRequestBody(request);
        }
    }
    // Strings first (the counter would copy a string of hundreds of megabytes whole), then
    // the images, counted up to the bound on values: a batch of too many images hears so,
    // a document of a hundred million numbers is not walked to its end. The real parse
    // applies every bound.
    JsonLimits stringsOnly = jsonLimits();
    // Only the string and depth bounds are checked here; the number of values is bounded later by
    // the counter.
    stringsOnly.maxValues = std::numeric_limits<qint64>::max();
    try {
        checkJsonBounds(text, stringsOnly);
    } catch (const FormatError&) {
        // decodeRequestBody meets the same bound in its own checks and reports it in its own
        // words.
        return decodeRequestBody(request);
    }
    // stopAfter is maxImages, so counting ends at maxImages + 1 entries: enough to refuse the
    // batch.
    const std::optional<qint64> count = countImages(text, maxImages, jsonLimits().maxValues);
    if (count && *count > maxImages) {
        AppLogger::w(prefixOf(request) + QStringLiteral("decode_req: lote recusado, mais de %1 imagens").arg(maxImages), kCategory);
        throw TooManyImages(maxImages);
    }
    // The first inflated copy is freed before decodeRequestBody inflates the body again, so two
    // copies are not held at once.
    inflated.clear();
    return decodeRequestBody(request);
}

// Logs the headers and size, then parses the body gunzipped or as it is. All failures come out as
// FormatError with a prefix that names the path taken.
nlohmann::ordered_json decodeRequestBody(const HttpRequest& request)
{
    const QString p = prefixOf(request);
    const QString null = QStringLiteral("null");
    const std::optional<QString> ct = request.header(QStringLiteral("content-type"));
    const std::optional<QString> ce = request.header(QStringLiteral("content-encoding"));
    AppLogger::d(p + QStringLiteral("decode_req: inicio"), kCategory);
    AppLogger::d(p + QStringLiteral("decode_req: ct=") + ct.value_or(null), kCategory);
    AppLogger::d(p + QStringLiteral("decode_req: ce=") + ce.value_or(null), kCategory);
    const QByteArray& body = request.body;
    AppLogger::d(p + QStringLiteral("decode_req: bodyBytes=") + QString::number(body.size()), kCategory);

    if (ce && ce->toLower().contains(QLatin1String("gzip"))) {
        AppLogger::d(p + QStringLiteral("decode_req: gzip detectado, descomprimindo..."), kCategory);
        try {
            if (body.size() >= 2) {
                AppLogger::d(p + QStringLiteral("decode_req: magic=0x") + hexByte(body[0]) + QStringLiteral(" 0x")
                                 + hexByte(body[1]),
                             kCategory);
                // The magic bytes are only logged; gunzip decides whether the data is gzip.
                if (static_cast<unsigned char>(body[0]) == 0x1f && static_cast<unsigned char>(body[1]) == 0x8b)
                    AppLogger::i(p + QStringLiteral("decode_req: gzip magic válido"), kCategory);
                else
                    AppLogger::w(p + QStringLiteral("decode_req: gzip magic inválido, continuando..."), kCategory);
            }
            AppLogger::d(p + QStringLiteral("decode_req: iniciando descompressão..."), kCategory);
            const QByteArray inflated = gunzip(body);
            AppLogger::i(p + QStringLiteral("decode_req: descompressão concluída bytes=") + QString::number(inflated.size()),
                         kCategory);
            AppLogger::d(p + QStringLiteral("decode_req: preview=") + previewOf(inflated), kCategory);
            nlohmann::ordered_json value = parseJsonObject(QByteArrayView(inflated));
            AppLogger::i(p + QStringLiteral("decode_req: JSON descomprimido OK"), kCategory);
            return value;
        } catch (const std::exception& e) {
            AppLogger::e(p + QStringLiteral("decode_req: erro descompressão gzip"), exceptionText(e), kCategory);
            // A JSON error after a good inflation also gets the gzip prefix, since the parse runs
            // inside this try.
            throw FormatError(std::string("Falha ao decodificar dados gzip: ") + e.what());
        }
    }

    AppLogger::d(p + QStringLiteral("decode_req: sem compressão, JSON normal"), kCategory);
    try {
        AppLogger::d(p + QStringLiteral("decode_req: preview=") + previewOf(body), kCategory);
        nlohmann::ordered_json value = parseJsonObject(QByteArrayView(body));
        AppLogger::i(p + QStringLiteral("decode_req: JSON OK"), kCategory);
        return value;
    } catch (const std::exception& e) {
        AppLogger::e(p + QStringLiteral("decode_req: erro JSON"), exceptionText(e), kCategory);
        // Errors from the bounds check, the parser and the object test all come out with the "JSON
        // inválido: " prefix.
        throw FormatError(std::string("JSON inválido: ") + e.what());
    }
}

} // namespace bodydecoding
