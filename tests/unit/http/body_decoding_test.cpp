// Request body decoding: multipart parts, boundaries, data URLs, gzip and JSON bodies.

#include "http/body_decoding.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "support/test_util.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <zlib.h>

using namespace bodydecoding;

namespace {

// Builds a gzip stream in a single deflate call: window bits of 16 + MAX_WBITS ask zlib for a gzip
// wrapper instead of a zlib one. The output buffer is deflateBound plus 32 spare bytes, so one
// Z_FINISH call has room to write the whole stream.
QByteArray gzip(const QByteArray& data)
{
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(static_cast<qsizetype>(deflateBound(&zs, static_cast<uLong>(data.size())) + 32), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // The buffer was allocated larger than needed, so it is cut down to the bytes deflate actually
    // wrote.
    out.resize(static_cast<qsizetype>(zs.total_out));
    deflateEnd(&zs);
    return out;
}

// A null QString (the default {}) leaves the header out, while an empty but non-null string would
// still set it. Every request is a POST.
HttpRequest request(const QByteArray& body, const QString& contentType = {}, const QString& contentEncoding = {})
{
    HttpRequest r;
    r.method = QStringLiteral("POST");
    r.body = body;
    if (!contentType.isNull())
        r.headers.set(QStringLiteral("Content-Type"), contentType);
    if (!contentEncoding.isNull())
        r.headers.set(QStringLiteral("Content-Encoding"), contentEncoding);
    // The log assertions below look for "[171-42]", which is taken from this reqId; one test
    // clears the context to check the "-" placeholder instead.
    r.context.insert(QStringLiteral("reqId"), QStringLiteral("171-42"));
    return r;
}

// Builds one part delimited by the boundary "XyZ": a Content-Disposition line with the given
// parameters, a fixed Content-Type line, the blank line, the content, and the CRLF that comes
// before the next delimiter. A body is finished with kEnd.
QByteArray part(const QByteArray& disposition, const QByteArray& content)
{
    return "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\nContent-Type: application/octet-stream\r\n\r\n"
           + content + "\r\n";
}

// The closing delimiter; no part follows it.
const QByteArray kEnd = "--XyZ--\r\n";

class BodyDecodingTest : public ::testing::Test {
protected:
    // Each test starts with reset loggers and an app file level of debug, so the DEBUG lines
    // asserted in the tests are actually written to the file.
    void SetUp() override
    {
        AppLogger::resetForTests();
        AppLogger::minFileLevel = AppLogLevel::debug;
        AppLogger::initFileLogging();
        ErrorLogger::resetForTests();
    }
    // Flushes before reading, so lines still buffered in the logger appear in the file contents.
    static QString appLog()
    {
        AppLogger::flush();
        return QString::fromUtf8(testutil::readFile(AppLogger::currentFilePath()));
    }
    static QString errorLog()
    {
        ErrorLogger::flush();
        return QString::fromUtf8(testutil::readFile(ErrorLogger::currentFilePath()));
    }
};

// Runs f and returns the what() text of any std::exception it throws, or the "<no exception>"
// sentinel. Tests can then compare messages as strings. Exceptions not derived from std::exception
// pass through.
template <typename F>
std::string messageOf(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

} // namespace

// Traces against "abcabcd": "abc" from start 1 skips the match at 0 and finds the one at 3. "abcd"
// from 4 finds nothing because its only match starts at 3. A negative start acts as 0. An empty
// pattern, a start at or past the end, and a pattern longer than the haystack all give -1.
TEST(FindBytesInList, Cases)
{
    const QByteArray hay = "abcabcd";
    struct Case {
        QByteArray pattern;
        qsizetype start;
        qsizetype expected;
    };
    const Case cases[] = {
        {"abc", 0, 0},  {"abc", 1, 3},  {"abcd", 0, 3}, {"abcd", 4, -1}, {"d", 6, 6},  {"x", 0, -1},
        {"", 0, -1},    {"a", 7, -1},   {"a", 100, -1}, {"abcabcdX", 0, -1}, {"abc", -3, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(findBytesInList(hay, c.pattern, c.start), c.expected) << c.pattern.constData() << " @" << c.start;
}

// The boundary value has its quotes removed and ends at the next ';'. A Content-Type with no
// boundary throws, and its message is what the multipart error logs repeat.
TEST(ExtractBoundary, Cases)
{
    EXPECT_EQ(extractBoundary(QStringLiteral("multipart/form-data; boundary=abc")), QStringLiteral("abc"));
    EXPECT_EQ(extractBoundary(QStringLiteral("multipart/form-data; boundary=\"abc\"")), QStringLiteral("abc"));
    EXPECT_EQ(extractBoundary(QStringLiteral("multipart/form-data; boundary=----WebKit12; charset=x")),
              QStringLiteral("----WebKit12"));
    EXPECT_EQ(messageOf([] { extractBoundary(QStringLiteral("multipart/form-data")); }),
              "Boundary não encontrado no Content-Type");
}

TEST(ParseMultipart, WhichPartsAreAccepted)
{
    // A field named "file" with a filename is a file part.
    const QByteArray withFilename = part("name=\"file\"; filename=\"a.bmp\"", "BMDATA") + kEnd;
    // A part with a filename is accepted by both parsers, whatever its field name.
    EXPECT_EQ(parseMultipartBmpFile(withFilename, "XyZ"), "BMDATA");
    EXPECT_EQ(parseMultipartPdfFile(withFilename, "XyZ"), "BMDATA");

    // The BMP parser takes a pdf_file part; the PDF parser skips bmp_file without filename.
    const QByteArray pdfField = part("name=\"pdf_file\"", "%PDF") + kEnd;
    // The BMP parser also accepts a field named pdf_file that has no filename.
    EXPECT_EQ(parseMultipartBmpFile(pdfField, "XyZ"), "%PDF");
    const QByteArray bmpField = part("name=\"bmp_file\"", "BM12") + part("name=\"pdf_file\"", "%PDF-1.4") + kEnd;
    // The PDF parser skips the bmp_file part and returns the pdf_file content after it, while the
    // BMP parser stops at the first part.
    EXPECT_EQ(parseMultipartPdfFile(bmpField, "XyZ"), "%PDF-1.4");
    EXPECT_EQ(parseMultipartBmpFile(bmpField, "XyZ"), "BM12");

    // Plain fields are skipped; the first file part wins.
    const QByteArray mixed = part("name=\"note\"", "hello") + part("name=\"bmp_file\"", "FIRST")
                             + part("name=\"x\"; filename=\"b\"", "SECOND") + kEnd;
    // The "note" field is skipped and bmp_file is taken before the later filename part, so the
    // order of parts decides the result.
    EXPECT_EQ(parseMultipartBmpFile(mixed, "XyZ"), "FIRST");
    // When no part qualifies, the result is empty rather than an exception.
    EXPECT_TRUE(parseMultipartBmpFile(part("name=\"note\"", "hello") + kEnd, "XyZ").isEmpty());
}

TEST(ParseMultipart, ContentEdges)
{
    // Without a trailing CRLF before the next delimiter the last bytes are kept.
    const QByteArray noCrlf = "--XyZ\r\nContent-Disposition: form-data; name=\"bmp_file\"\r\n\r\nABCDE--XyZ--";
    // The content runs straight into "--XyZ--", so there is no CRLF for the parser to strip before
    // the delimiter.
    EXPECT_EQ(parseMultipartBmpFile(noCrlf, "XyZ"), "ABCDE");
    // Without the blank line after the headers the part is skipped.
    const QByteArray noBlank = "--XyZ\r\nContent-Disposition: form-data; name=\"bmp_file\"\r\nABC\r\n"
                               + part("name=\"bmp_file\"", "NEXT") + kEnd;
    EXPECT_EQ(parseMultipartBmpFile(noBlank, "XyZ"), "NEXT");
    // Empty content goes on to the next part.
    EXPECT_EQ(parseMultipartBmpFile(part("name=\"bmp_file\"", "") + part("filename=\"z\"", "Z") + kEnd, "XyZ"), "Z");
    // Binary content with CR, LF and NUL bytes comes back intact.
    const QByteArray binary("\x00\r\n\xff--X\r\n\r\n", 11);
    EXPECT_EQ(parseMultipartBmpFile(part("name=\"bmp_file\"", binary) + kEnd, "XyZ"), binary);
    // Wrong boundary, empty body, boundary outside Latin-1.
    EXPECT_TRUE(parseMultipartBmpFile(part("name=\"bmp_file\"", "A") + kEnd, "Other").isEmpty());
    EXPECT_TRUE(parseMultipartBmpFile("", "XyZ").isEmpty());
    // The boundary cannot be encoded in Latin-1, and the parser returns empty rather than
    // throwing.
    EXPECT_TRUE(parseMultipartBmpFile(part("name=\"bmp_file\"", "A"), QStringLiteral("X€")).isEmpty());
    // The header check looks at the first 500 bytes of a part only.
    const QByteArray lateName = "--XyZ\r\nX-Pad: " + QByteArray(600, 'p') + "\r\nContent-Disposition: form-data; name=\"bmp_file\"\r\n\r\nA\r\n" + kEnd;
    EXPECT_TRUE(parseMultipartBmpFile(lateName, "XyZ").isEmpty());
}

TEST(DecodeBase64Strict, Cases)
{
    // Padding is required and checked strictly. "Qk0" without '=' fails, and so does '=' anywhere
    // but the end, including the joined "Qk0=Qk0=". The URL-safe characters '-' and '_' decode
    // ("-_8=" gives 0xfb 0xff). Whitespace, newlines and '%' are refused. The empty string decodes
    // to empty.
    EXPECT_EQ(decodeBase64Strict("Qk0="), QByteArray("BM"));
    EXPECT_EQ(decodeBase64Strict(""), QByteArray());
    EXPECT_EQ(decodeBase64Strict("AAECAwQF"), QByteArray("\x00\x01\x02\x03\x04\x05", 6));
    EXPECT_EQ(decodeBase64Strict("-_8="), QByteArray("\xfb\xff", 2));
    for (const char* bad : {"Qk0", "Qk=0", "Q===", "Qk0=\n", "Qk 0", "%%%%", "Qk0=Qk0="})
        EXPECT_THROW(decodeBase64Strict(bad), FormatError) << bad;
}

TEST(Gunzip, MembersLimitsAndDamage)
{
    // Concatenated gzip members are inflated one after another, so "ab" followed by "cd" gives
    // "abcd". An empty member gives an empty result.
    EXPECT_EQ(gunzip(gzip("hello")), "hello");
    EXPECT_EQ(gunzip(gzip("ab") + gzip("cd")), "abcd");
    EXPECT_EQ(gunzip(gzip("")), "");
    const QByteArray big(5000, 'z');
    // A body that expands beyond the cap is refused instead of filling memory.
    EXPECT_THROW(gunzip(gzip(big), 4096), FormatError);
    // The cap is inclusive: 5000 output bytes pass a cap of 5000 but fail a cap of 4096.
    EXPECT_EQ(gunzip(gzip(big), 5000), big);
    // The default cap when no second argument is given is 256 MiB.
    EXPECT_EQ(kMaxInflatedBytes, 256 * 1024 * 1024);
    const QByteArray whole = gzip("some text that compresses");
    // Dropping the last 6 bytes cuts into the 8-byte gzip trailer (CRC and length), so the stream
    // is incomplete and must throw.
    EXPECT_THROW(gunzip(whole.left(whole.size() - 6)), FormatError);
    EXPECT_THROW(gunzip(""), FormatError);
    EXPECT_THROW(gunzip("plain text"), FormatError);
    QByteArray corrupt = whole;
    // Byte 12 lies inside the compressed data, after the 10-byte gzip header, so flipping its bits
    // damages the stream itself rather than the header.
    corrupt[12] = static_cast<char>(corrupt[12] ^ 0x55);
    EXPECT_THROW(gunzip(corrupt), FormatError);
}

TEST_F(BodyDecodingTest, ExtractBmpDataEnvelopes)
{
    // Data URL: the Base64 after the first comma.
    EXPECT_EQ(extractBmpData(request("data:image/bmp;base64,Qk0=")), QByteArray("\x42\x4d"));
    // "data:" without a comma is just bytes.
    EXPECT_EQ(extractBmpData(request("data:image/bmp;base64")), QByteArray("data:image/bmp;base64"));
    // An octet-stream body is returned unchanged; its 5 bytes give the "raw bytes len=5" log line.
    EXPECT_EQ(extractBmpData(request("BMraw", QStringLiteral("application/octet-stream"))), "BMraw");
    // Invalid Base64 in a data URL propagates.
    EXPECT_THROW(extractBmpData(request("data:,Qk0")), FormatError);
    // Multipart.
    const QByteArray form = part("name=\"bmp_file\"; filename=\"a.bmp\"", "BMx") + kEnd;
    // Here the boundary is quoted in the header, so extractBoundary's quote removal is exercised
    // on the full path.
    EXPECT_EQ(extractBmpData(request(form, QStringLiteral("multipart/form-data; boundary=\"XyZ\""))), "BMx");

    // The first request had no Content-Type, which the log writes as "-".
    const QString log = appLog();
    EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG][http_api] [171-42] decode_bmp: content-type=-")));
    EXPECT_TRUE(log.contains(QStringLiteral("[INFO][http_api] [171-42] decode_bmp: data-url extracted len=2")));
    EXPECT_TRUE(log.contains(QStringLiteral("[INFO][http_api] [171-42] decode_bmp: raw bytes len=5")));
    EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG][http_api] [171-42] decode_bmp: multipart bytes=")));
    EXPECT_TRUE(log.contains(QStringLiteral("[INFO][http_api] [171-42] decode_bmp: multipart extracted len=3")));
}

TEST_F(BodyDecodingTest, MultipartWithoutBoundaryYieldsNothingAndIsLogged)
{
    const QByteArray form = part("name=\"bmp_file\"", "BMx") + kEnd;
    // A multipart Content-Type without a boundary makes both extractors return empty instead of
    // throwing. The thrown boundary message ends up in the app log, and the BMP failure also
    // reaches the error log.
    EXPECT_TRUE(extractBmpData(request(form, QStringLiteral("multipart/form-data"))).isEmpty());
    EXPECT_TRUE(extractPdfData(request(form, QStringLiteral("multipart/form-data"))).isEmpty());
    const QString log = appLog();
    EXPECT_TRUE(log.contains(QStringLiteral("[ERROR][http_api] [171-42] decode_bmp: erro multipart")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ERROR][http_api] [171-42] decode_pdf: erro multipart")));
    EXPECT_TRUE(log.contains(QStringLiteral("Boundary não encontrado no Content-Type")));
    EXPECT_TRUE(errorLog().contains(QStringLiteral("Erro ao extrair BMP do request")));
    // Missing request id is written as "-".
    HttpRequest anonymous = request("x");
    // Clearing the context removes reqId, so the log falls back to "[-]".
    anonymous.context.clear();
    extractBmpData(anonymous);
    EXPECT_TRUE(appLog().contains(QStringLiteral("[-] decode_bmp: raw bytes len=1")));
}

TEST_F(BodyDecodingTest, ExtractPdfDataEnvelopes)
{
    EXPECT_EQ(extractPdfData(request("%PDF-1.7 raw")), "%PDF-1.7 raw");
    // "JVBERg==" decodes to the four bytes "%PDF". The PDF extractor reads a data URL the same way
    // the BMP one does.
    EXPECT_EQ(extractPdfData(request("data:application/pdf;base64,JVBERg==")), "%PDF");
    const QByteArray form = part("name=\"bmp_file\"", "BM") + part("name=\"pdf_file\"", "%PDF") + kEnd;
    // The PDF extractor skips the leading bmp_file part and takes pdf_file.
    EXPECT_EQ(extractPdfData(request(form, QStringLiteral("multipart/form-data; boundary=XyZ"))), "%PDF");
}

TEST_F(BodyDecodingTest, LargeBodiesAreReadOffTheLoopWithTheSameResult)
{
    // Past a megabyte the body is read on a worker: the same bytes, the same failures, the
    // same log lines with the request id.
    QByteArray file(3 * 1024 * 1024, '\0');
    // Since 131 and 251 share no factor, (i*131) % 251 walks through every value from 0 to 250.
    // The file therefore contains CR, LF and NUL bytes but never the full delimiter.
    for (qsizetype i = 0; i < file.size(); ++i)
        file[i] = static_cast<char>((i * 131) % 251);
    const QByteArray form = part("name=\"bmp_file\"; filename=\"big.bmp\"", file) + kEnd;
    const HttpRequest multipart = request(form, QStringLiteral("multipart/form-data; boundary=XyZ"));
    // The data URL declares image/png, yet both extractors still return the decoded bytes; only
    // the Base64 after the comma matters.
    const HttpRequest dataUrl = request("data:image/png;base64," + file.toBase64());
    const HttpRequest raw = request(file, QStringLiteral("application/octet-stream"));
    // Each of the three envelopes goes through both the BMP and the PDF extractor, and each must
    // return the original file.
    for (const HttpRequest* r : {&multipart, &dataUrl, &raw}) {
        EXPECT_EQ(QCoro::waitFor(extractBmpDataOffLoop(*r)), file);
        EXPECT_EQ(QCoro::waitFor(extractPdfDataOffLoop(*r)), file);
    }
    // 3145728 is 3 × 1024 × 1024, the whole file, logged with the request id even though it was
    // extracted on a worker.
    EXPECT_TRUE(appLog().contains(QStringLiteral("[INFO][http_api] [171-42] decode_bmp: multipart extracted len=3145728")));

    // A broken data URL fails the same way; waitFor would never return for a task that
    // throws, so the failure is turned into a value first.
    const HttpRequest broken = request("data:," + QByteArray(2 * 1024 * 1024 + 1, 'A'));
    auto failure = [](const HttpRequest& r) -> QCoro::Task<std::string> {
        try {
            co_await extractBmpDataOffLoop(r);
        } catch (const FormatError& e) {
            co_return e.what();
        }
        co_return "<no exception>";
    };
    // The on-loop message is the reference; the worker path must throw exactly the same text.
    const std::string onLoop = messageOf([&] { extractBmpData(broken); });
    EXPECT_NE(onLoop, "<no exception>");
    EXPECT_EQ(QCoro::waitFor(failure(broken)), onLoop);
}

TEST_F(BodyDecodingTest, DecodeRequestBodyPlainAndGzip)
{
    const auto plain = decodeRequestBody(request(R"({"b":1,"a":[true],"c":"ção"})"));
    // The dump reproduces the input key order b, a, c byte for byte, so the decoded document keeps
    // keys in insertion order and the non-ASCII text round-trips.
    EXPECT_EQ(plain.dump(), R"({"b":1,"a":[true],"c":"ção"})");
    // No Content-Type is passed, which gives the "ct=null" line. The upper-case "GZIP" encoding
    // still selects the gzip path.
    const auto zipped = decodeRequestBody(request(gzip(R"({"images":["x"]})"), {}, QStringLiteral("GZIP")));
    EXPECT_EQ(zipped["images"][0], "x");

    const QString log = appLog();
    // Both the gzip run and the plain run are checked. "bytes=16" is the length of
    // {"images":["x"]}, and "magic=0x1f 0x8b" are the two bytes every gzip stream starts with.
    for (const char* line : {"[DEBUG][http_api] [171-42] decode_req: inicio\n",
                             "[DEBUG][http_api] [171-42] decode_req: ct=null\n",
                             "[DEBUG][http_api] [171-42] decode_req: ce=GZIP\n",
                             "[DEBUG][http_api] [171-42] decode_req: gzip detectado, descomprimindo...\n",
                             "[DEBUG][http_api] [171-42] decode_req: magic=0x1f 0x8b\n",
                             "[INFO][http_api] [171-42] decode_req: gzip magic válido\n",
                             "[INFO][http_api] [171-42] decode_req: descompressão concluída bytes=16\n",
                             "[DEBUG][http_api] [171-42] decode_req: preview={\"images\":[\"x\"]}\n",
                             "[INFO][http_api] [171-42] decode_req: JSON descomprimido OK\n",
                             "[DEBUG][http_api] [171-42] decode_req: sem compressão, JSON normal\n",
                             "[INFO][http_api] [171-42] decode_req: JSON OK\n"})
        EXPECT_TRUE(log.contains(QString::fromUtf8(line))) << line;

    // The preview stops at 100 characters.
    const QByteArray longJson = "{\"k\":\"" + QByteArray(200, 'v') + "\"}";
    decodeRequestBody(request(longJson));
    EXPECT_TRUE(appLog().contains(QStringLiteral("decode_req: preview=") + QString::fromLatin1(longJson.left(100))
                                  + QStringLiteral("...\n")));
}

TEST_F(BodyDecodingTest, DecodeRequestBodyFailures)
{
    struct Case {
        const char* name;
        QByteArray body;
        QString encoding;
        std::string prefix;
    };
    // The error prefix tells the two paths apart. Plain bodies fail with "JSON inválido: ";
    // anything sent with a gzip or x-gzip encoding fails with the gzip prefix, even when the
    // inflated JSON is what is wrong. A top-level array, an empty body, invalid UTF-8 and 1000
    // levels of nesting are all refused.
    const std::vector<Case> cases = {
        {"array", "[1,2]", {}, "JSON inválido: "},
        {"syntax", "{\"a\":", {}, "JSON inválido: "},
        {"empty", "", {}, "JSON inválido: "},
        {"bad utf-8", "{\"a\":\"\xff\"}", {}, "JSON inválido: "},
        {"too deep", QByteArray(1000, '[') + QByteArray(1000, ']'), {}, "JSON inválido: "},
        {"gzip array", gzip("[1]"), QStringLiteral("gzip"), "Falha ao decodificar dados gzip: "},
        {"gzip bad json", gzip("{x"), QStringLiteral("gzip"), "Falha ao decodificar dados gzip: "},
        {"gzip wrong magic", "PK\x03\x04 not gzip", QStringLiteral("gzip"), "Falha ao decodificar dados gzip: "},
        {"gzip one byte", "\x1f", QStringLiteral("x-gzip"), "Falha ao decodificar dados gzip: "},
    };
    for (const Case& c : cases) {
        try {
            decodeRequestBody(request(c.body, QStringLiteral("application/json"), c.encoding));
            ADD_FAILURE() << c.name << ": no error";
        } catch (const FormatError& e) {
            // rfind with position 0 only matches at the start, so this is a starts-with check on
            // the message.
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << c.name << ": " << e.what();
        }
    }
    const QString log = appLog();
    // A wrong magic only logs a warning and decoding carries on; the failure then comes from
    // inflating.
    EXPECT_TRUE(log.contains(QStringLiteral("[WARN][http_api] [171-42] decode_req: gzip magic inválido, continuando...")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ERROR][http_api] [171-42] decode_req: erro descompressão gzip")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ERROR][http_api] [171-42] decode_req: erro JSON")));
}

TEST_F(BodyDecodingTest, DocumentsPastTheirBoundsAreRefusedBeforeTheyAreBuilt)
{
    // Two million numbers in a few kilobytes of gzip: each would become a node of its own.
    QByteArray numbers = R"({"images":[],"x":[0)";
    numbers.reserve(4 * 1000 * 1000 + 32);
    for (int i = 1; i < 2 * 1000 * 1000; ++i)
        numbers += ",0";
    numbers += "]}";
    const QByteArray zipped = gzip(numbers);
    // The compressed form is under 64 KiB, so a small request can expand into a document far
    // larger than itself.
    ASSERT_LT(zipped.size(), 64 * 1024);

    const std::string plain = messageOf([&] { decodeRequestBody(request(numbers)); });
    // The plain body is refused by the 1,000,000-value limit.
    EXPECT_NE(plain.find("mais de 1000000 valores"), std::string::npos) << plain;
    const std::string inflated = messageOf([&] { decodeRequestBody(request(zipped, {}, QStringLiteral("gzip"))); });
    // After inflating, the same limit message is reported inside the gzip prefix.
    EXPECT_EQ(inflated.rfind("Falha ao decodificar dados gzip: ", 0), 0u) << inflated;
    EXPECT_NE(inflated.find("mais de 1000000 valores"), std::string::npos) << inflated;
    // A batch is measured before its images are counted.
    EXPECT_THROW(decodeBatchBody(request(zipped, {}, QStringLiteral("gzip")), 1000), FormatError);

    struct Case {
        const char* name;
        QByteArray json;
        bool accepted;
    };
    // Small limits make each bound easy to reach by hand: 5 values, strings and keys of up to 8
    // bytes, and 3 levels of nesting.
    const JsonLimits small{.maxValues = 5, .maxStringBytes = 8, .maxDepth = 3};
    const std::vector<Case> cases = {
        // The object, the array and its three numbers.
        {"values at the bound", R"({"a":[1,2,3]})", true},
        {"one value more", R"({"a":[1,2,3,4]})", false},
        {"string at the bound", R"({"a":"12345678"})", true},
        {"escapes count as bytes", R"({"a":"1234567\""})", false},
        {"string past the bound", R"({"a":"123456789"})", false},
        {"long key", R"({"123456789":1})", false},
        {"brackets and commas inside strings", R"({"a":"[[[,,,"})", true},
        {"depth at the bound", R"({"a":[[1]]})", true},
        {"too deep", R"({"a":[[[1]]]})", false},
    };
    for (const Case& c : cases) {
        if (c.accepted)
            EXPECT_NO_THROW(checkJsonBounds(c.json, small)) << c.name;
        else
            EXPECT_THROW(checkJsonBounds(c.json, small), FormatError) << c.name;
    }

    // The bounds are the ones every request document is held to.
    const JsonLimits saved = jsonLimits();
    setJsonLimits(small);
    EXPECT_THROW(decodeRequestBody(request(R"({"a":"123456789"})")), FormatError);
    EXPECT_EQ(decodeRequestBody(request(R"({"a":"12345678"})"))["a"], "12345678");
    setJsonLimits(saved);
}
