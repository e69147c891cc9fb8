// The HTTP/1.x request parser on its own: framing, pipelining, limits.

#include "http/http_request_parser.h"
#include "http/http_types.h"

#include <QBuffer>

#include <gtest/gtest.h>

namespace {

using Result = HttpRequestParser::Result;

// Feeds `bytes` in pieces of `step` and collects every request (and a final error status, 0 if none).
std::pair<std::vector<HttpRequestParser::Request>, int> parseAll(const QByteArray& bytes, qsizetype step,
                                                                 HttpRequestParser::Limits limits = {})
{
    // Once all slices are fed, any request still incomplete is simply not returned, and the error
    // stays 0.
    HttpRequestParser parser(limits);
    std::vector<HttpRequestParser::Request> out;
    for (qsizetype i = 0; i < bytes.size(); i += step) {
        // The last slice is shorter when the size is not a multiple of step.
        parser.feed(QByteArrayView(bytes).sliced(i, std::min(step, bytes.size() - i)));
        // A single feed can complete several pipelined requests, so next() is called until it asks
        // for more bytes.
        for (;;) {
            const Result r = parser.next();
            if (r == Result::Ready) {
                out.push_back(parser.take());
                continue;
            }
            if (r == Result::Error)
                return {out, parser.errorStatus()};
            break;
        }
    }
    return {out, 0};
}

} // namespace

TEST(HttpRequestParser, PipelinedRequestsComeOutWholeWhateverTheSegmentation)
{
    // The stream mixes several cases: a leading empty line before the first request line, bare-LF
    // line endings, a chunked body, a lower-case method that comes out as "HEAD", and an HTTP/1.0
    // request whose keepAlive is false while the 1.1 ones default to true.
    const QByteArray stream = "\r\nGET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
                              "POST /b HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello"
                              "POST /c HTTP/1.1\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n"
                              "head /d HTTP/1.0\r\n\r\n";
    // A step of 1 splits every CRLF and chunk-size line, and a step of 7 cuts at odd places. Every
    // segmentation must yield the same four requests.
    for (qsizetype step : {qsizetype(1), qsizetype(2), qsizetype(7), stream.size()}) {
        const auto [requests, error] = parseAll(stream, step);
        EXPECT_EQ(error, 0) << step;
        ASSERT_EQ(requests.size(), 4u) << step;
        EXPECT_EQ(requests[0].method, QStringLiteral("GET"));
        EXPECT_EQ(requests[0].target, QStringLiteral("/a?x=1"));
        EXPECT_TRUE(requests[0].keepAlive);
        EXPECT_EQ(requests[1].body, "hello");
        EXPECT_EQ(requests[2].body, "abc");
        EXPECT_EQ(requests[3].method, QStringLiteral("HEAD"));
        EXPECT_FALSE(requests[3].keepAlive);
    }
}

TEST(HttpRequestParser, LimitsAndErrors)
{
    HttpRequestParser::Limits small;
    small.maxHeadBytes = 100;
    small.maxBodyBytes = 10;
    struct Case {
        const char* name;
        QByteArray bytes;
        int status;
    };
    // Bodies are checked against the limit before their bytes arrive. A Content-Length of 11 fails
    // from the head alone, and chunks of 6 and 5 fail once the second size line brings the total
    // to 11. A chunk size too large to hold also gives 413, and trailers count toward the head
    // limit, giving 431. A head with no terminator fails once it passes 100 bytes.
    const std::vector<Case> cases = {
        {"head too big", "GET / HTTP/1.1\r\nX: " + QByteArray(200, 'a') + "\r\n\r\n", 431},
        {"head never ends", "GET / HTTP/1.1\r\nX: " + QByteArray(200, 'a'), 431},
        {"body too big", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 413},
        {"chunks too big", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\n", 413},
        {"overflowing chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n", 413},
        {"trailers too big", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + QByteArray(200, 't') + "\r\n\r\n", 431},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"NUL in header", QByteArray("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), 400},
        {"control in target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400},
        {"bare CR line", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400},
        {"empty method", " / HTTP/1.1\r\n\r\n", 400},
        {"extra field", "GET / HTTP/1.1 x\r\n\r\n", 400},
        {"CR before the line end", "GET / HTTP/1.1\r\r\n\r\n", 400},
        // Only space and tab are optional whitespace: anything else makes an unknown coding.
        {"vertical tab before chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: \x0b" "chunked\r\n\r\n0\r\n\r\n", 501},
        {"form feed after chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\x0c\r\n\r\n0\r\n\r\n", 501},
        {"vertical tab in length", "POST / HTTP/1.1\r\nContent-Length: \x0b" "1\r\n\r\nx", 400},
        // Refused before any line ends: a TLS client would otherwise wait for the time-out.
        {"TLS hello", QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 400},
    };
    for (const Case& c : cases) {
        // Each case is fed in 3-byte pieces so that errors must be found across piece boundaries.
        const auto [requests, error] = parseAll(c.bytes, 3, small);
        EXPECT_TRUE(requests.empty()) << c.name;
        EXPECT_EQ(error, c.status) << c.name;
    }
    // Exactly at the limits is fine.
    const auto [ok, error] = parseAll("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", 4, small);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].body, "0123456789");
}

TEST(HttpRequestParser, PartialStateAndContinue)
{
    HttpRequestParser parser;
    EXPECT_FALSE(parser.hasPartialRequest());
    parser.feed("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    // The head is complete but the body is not, so next() waits while the parser reports a partial
    // request in its body phase.
    EXPECT_EQ(parser.next(), Result::NeedMore);
    EXPECT_TRUE(parser.hasPartialRequest());
    EXPECT_TRUE(parser.readingBody());
    // The 100-continue request is reported once; the second call returns false.
    EXPECT_TRUE(parser.takeContinueRequest());
    EXPECT_FALSE(parser.takeContinueRequest());
    parser.feed("ok");
    EXPECT_EQ(parser.next(), Result::Ready);
    EXPECT_EQ(parser.take().body, "ok");
    EXPECT_FALSE(parser.hasPartialRequest());
    // An empty buffer after take() means NeedMore, not an error.
    EXPECT_EQ(parser.next(), Result::NeedMore);
}

TEST(HttpHeaders, CaseInsensitiveOrderedAndReplacedInPlace)
{
    HttpHeaders h;
    h.set(QStringLiteral("Content-Type"), QStringLiteral("a"));
    h.set(QStringLiteral("X-One"), QStringLiteral("1"));
    // A set with different case replaces the value in place, keeping the first spelling of the
    // name and its position.
    h.set(QStringLiteral("content-type"), QStringLiteral("b"));
    ASSERT_EQ(h.items().size(), 2);
    EXPECT_EQ(h.items()[0].first, QStringLiteral("Content-Type"));
    EXPECT_EQ(h.items()[0].second, QStringLiteral("b"));
    h.add(QStringLiteral("x-one"), QStringLiteral("2"));
    // add joins a new value to the existing one with ", ".
    EXPECT_EQ(h.value(QStringLiteral("X-ONE")), QStringLiteral("1, 2"));
    EXPECT_FALSE(h.value(QStringLiteral("missing")).has_value());
    h.remove(QStringLiteral("X-one"));
    EXPECT_FALSE(h.contains(QStringLiteral("x-one")));
}

namespace {

// Reads `bytes` through readFrom, as the connection does, `step` bytes per read.
std::pair<std::vector<HttpRequestParser::Request>, int> readAll(HttpRequestParser& parser, const QByteArray& bytes, qsizetype step)
{
    // Each piece is wrapped in a QBuffer so readFrom reads from a real QIODevice. It must take the
    // whole piece in one call.
    std::vector<HttpRequestParser::Request> out;
    for (qsizetype i = 0; i < bytes.size(); i += step) {
        QByteArray piece = bytes.mid(i, step);
        QBuffer device(&piece);
        device.open(QIODevice::ReadOnly);
        EXPECT_EQ(parser.readFrom(device), piece.size());
        for (;;) {
            const Result r = parser.next();
            if (r == Result::Ready) {
                out.push_back(parser.take());
                continue;
            }
            if (r == Result::Error)
                return {out, parser.errorStatus()};
            break;
        }
    }
    return {out, 0};
}

} // namespace

TEST(HttpRequestParser, BodiesReadFromTheDeviceComeOutWholeAndGiveBackTheirReservation)
{
    QByteArray large(100003, '\0');
    // The added i / 4096 changes the byte pattern from one 4096-byte block to the next, so a
    // misplaced block would not match by chance.
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char(i * 31 + i / 4096);
    const QByteArray stream = "POST /a HTTP/1.1\r\nContent-Length: " + QByteArray::number(large.size()) + "\r\n\r\n" + large
                              + "POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"
                              + "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"
                              + "GET /d HTTP/1.1\r\n\r\n";
    // Reads that end inside the head, at the head's end, inside the body and across requests.
    for (qsizetype step : {qsizetype(7), qsizetype(4096), qsizetype(65536), stream.size()}) {
        HttpRequestParser parser;
        const auto [requests, error] = readAll(parser, stream, step);
        EXPECT_EQ(error, 0) << step;
        ASSERT_EQ(requests.size(), 4u) << step;
        EXPECT_EQ(requests[0].target, QStringLiteral("/a"));
        EXPECT_TRUE(requests[0].body == large) << step;
        EXPECT_EQ(requests[1].body, "xyz");
        EXPECT_EQ(requests[2].body, "hi");
        EXPECT_EQ(requests[3].target, QStringLiteral("/d"));
        EXPECT_FALSE(parser.hasPartialRequest());
        // The reservation is a counter shared by all parsers; once every body is complete it must
        // be back at 0.
        EXPECT_EQ(HttpRequestParser::reservedBodyBytes(), 0) << step;
    }
}

TEST(HttpRequestParser, BodyReservationIsBoundedAndReturnedWhenTheClientLeaves)
{
    const qint64 defaultBudget = HttpRequestParser::maxReservedBodyBytes();
    const qint64 budget = 1024 * 1024;
    // The budget is shrunk to 1 MiB so it can be reached; the default is restored at the end.
    HttpRequestParser::setMaxReservedBodyBytes(budget);
    const auto headFor = [](qint64 length) {
        return "POST / HTTP/1.1\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
    };
    {
        // A body on its way holds its announced size; one that would pass the bound holds
        // nothing and still arrives whole.
        HttpRequestParser first, second;
        first.feed(headFor(budget - 10) + "abc");
        EXPECT_EQ(first.next(), Result::NeedMore);
        // The head alone reserves the announced length, budget - 10 = 1048566 bytes, while only
        // the 3 bytes received so far are buffered.
        EXPECT_EQ(HttpRequestParser::reservedBodyBytes(), budget - 10);
        EXPECT_EQ(first.bufferedBytes(), 3);
        second.feed(headFor(11) + "0123456789");
        EXPECT_EQ(second.next(), Result::NeedMore);
        // 11 bytes would pass the 10 bytes left in the budget, so the second parser reserves
        // nothing, yet its body still completes below.
        EXPECT_EQ(HttpRequestParser::reservedBodyBytes(), budget - 10);
        second.feed("!");
        ASSERT_EQ(second.next(), Result::Ready);
        EXPECT_EQ(second.take().body, "0123456789!");
        // The first client goes away mid-body.
    }
    // Destroying the first parser with its body unfinished gives its reservation back.
    EXPECT_EQ(HttpRequestParser::reservedBodyBytes(), 0);
    HttpRequestParser::setMaxReservedBodyBytes(defaultBudget);
}
