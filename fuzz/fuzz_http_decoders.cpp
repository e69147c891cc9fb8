// Request parsing and body decoding against arbitrary bytes. The first byte picks the
// decoder; the rest is its input. Besides "no crash", a few cheap cross-checks.

#include "http/body_decoding.h"
#include "http/http_request_parser.h"
#include "logging/app_logger.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

qsizetype naiveFind(QByteArrayView bytes, QByteArrayView pattern, qsizetype start)
{
    if (pattern.isEmpty() || start >= bytes.size())
        return -1;
    for (qsizetype p = std::max<qsizetype>(start, 0); p + pattern.size() <= bytes.size(); ++p)
        if (std::memcmp(bytes.data() + p, pattern.data(), static_cast<size_t>(pattern.size())) == 0)
            return p;
    return -1;
}

void fuzzParser(QByteArrayView data)
{
    HttpRequestParser::Limits limits;
    limits.maxHeadBytes = 2048;
    limits.maxBodyBytes = 4096;
    HttpRequestParser parser(limits);
    // Feed in pieces whose sizes come from the data itself, so segmentation is fuzzed too.
    qsizetype pos = 0;
    int requests = 0;
    while (pos < data.size()) {
        const qsizetype step = 1 + static_cast<unsigned char>(data[pos]) % 64;
        parser.feed(data.sliced(pos, std::min(step, data.size() - pos)));
        pos += step;
        for (;;) {
            const auto r = parser.next();
            if (r == HttpRequestParser::Result::Ready) {
                const auto req = parser.take();
                if (req.body.size() > limits.maxBodyBytes || req.method.isEmpty() || ++requests > 100000)
                    std::abort();
                continue;
            }
            if (r == HttpRequestParser::Result::Error && (parser.errorStatus() < 400 || parser.errorStatus() > 599))
                std::abort();
            break;
        }
        if (parser.bufferedBytes() > limits.maxBodyBytes + limits.maxHeadBytes + 64)
            std::abort();
    }
}

void fuzzMultipart(QByteArrayView data)
{
    // "<boundary>\n<body>"
    const qsizetype nl = data.indexOf('\n');
    const QString boundary = QString::fromLatin1(nl < 0 ? QByteArrayView() : data.first(nl));
    const QByteArrayView body = nl < 0 ? data : data.sliced(nl + 1);
    const QByteArray bmp = bodydecoding::parseMultipartBmpFile(body, boundary);
    const QByteArray pdf = bodydecoding::parseMultipartPdfFile(body, boundary);
    if (bmp.size() > body.size() || pdf.size() > body.size())
        std::abort();
    try {
        bodydecoding::extractBoundary(QString::fromLatin1(data));
    } catch (const std::runtime_error&) {
    }
    HttpRequest request;
    request.headers.set(QStringLiteral("Content-Type"), QStringLiteral("multipart/form-data; boundary=") + boundary);
    request.body = body.toByteArray();
    // The header round trip only keeps boundaries the header syntax can carry.
    const bool representable = !boundary.isEmpty() && !boundary.contains(QLatin1Char(';'))
                               && !boundary.contains(QLatin1Char('"'));
    const QByteArray viaBmp = bodydecoding::extractBmpData(request);
    const QByteArray viaPdf = bodydecoding::extractPdfData(request);
    if (representable && (viaBmp != bmp || viaPdf != pdf))
        std::abort();
}

void fuzzGzipJson(QByteArrayView data)
{
    try {
        const QByteArray out = bodydecoding::gunzip(data, 1024 * 1024);
        if (out.size() > 1024 * 1024)
            std::abort();
    } catch (const FormatError&) {
    }
    HttpRequest request;
    request.body = data.toByteArray();
    for (bool gz : {false, true}) {
        if (gz)
            request.headers.set(QStringLiteral("Content-Encoding"), QStringLiteral("gzip"));
        try {
            const auto value = bodydecoding::decodeRequestBody(request);
            if (!value.is_object())
                std::abort();
            (void)jsonBytes(value);
        } catch (const FormatError&) {
        }
    }
}

void fuzzBase64AndSearch(QByteArrayView data)
{
    try {
        const QByteArray strict = bodydecoding::decodeBase64Strict(data);
        QByteArray normalized = data.toByteArray();
        normalized.replace('-', '+').replace('_', '/');
        if (strict != QByteArray::fromBase64(normalized))
            std::abort();
    } catch (const FormatError&) {
    }
    HttpRequest request;
    request.body = "data:x," + data.toByteArray();
    try {
        bodydecoding::extractBmpData(request);
    } catch (const FormatError&) {
    }
    if (data.size() >= 2) {
        const qsizetype patternLength = static_cast<unsigned char>(data[0]) % 8;
        const qsizetype start = static_cast<signed char>(data[1]);
        const QByteArrayView rest = data.sliced(2);
        const QByteArrayView pattern = rest.first(std::min(patternLength, rest.size()));
        const QByteArrayView hay = rest.sliced(pattern.size());
        if (bodydecoding::findBytesInList(hay, pattern, start) != naiveFind(hay, pattern, start))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Decoders log; keep that off the terminal and out of the user's support folder.
    static char tmpl[] = "/tmp/brevindo-fuzz-http-XXXXXX";
    if (const char* dir = mkdtemp(tmpl))
        setenv("APPDATA", dir, 1);
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    static QCoreApplication app(*argc, *argv);
    AppLogger::minConsoleLevel = AppLogLevel::error;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArrayView data(reinterpret_cast<const char*>(bytes) + 1, static_cast<qsizetype>(size - 1));
    switch (bytes[0] % 4) {
    case 0: fuzzParser(data); break;
    case 1: fuzzMultipart(data); break;
    case 2: fuzzGzipJson(data); break;
    default: fuzzBase64AndSearch(data); break;
    }
    return 0;
}
