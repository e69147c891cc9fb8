/*
 * Parses HTTP/1.x requests incrementally. feed() or readFrom() append bytes, and next() runs a
 * phase machine (head, fixed body, chunk size, chunk data, chunk end, trailers) that consumes from
 * m_pos until a request is complete, more bytes are needed, or an error occurs. _parseHead checks
 * the request line and headers and decides framing, keep-alive and 100-continue before choosing
 * the next phase. _finishRequest moves the request to m_ready for take() and resets state for the
 * next pipelined request. Content-Length bodies may reserve their full size against a process-wide
 * atomic budget, which is released when the request finishes, fails or the parser is destroyed.
 */
#include "http/http_request_parser.h"

#include <QIODevice>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// True for the bytes allowed in a method or header name: letters, digits and the listed
// punctuation.
bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // std::strchr also matches the string's terminating NUL, so without the second test '\0' would
    // count as a token character.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// An empty view is no token, so an empty method, header name or trailer name is rejected.
bool isToken(QByteArrayView s)
{
    if (s.isEmpty())
        return false;
    for (char c : s)
        if (!isTokenChar(c))
            return false;
    return true;
}

// Trims the view in place without copying: " \tabc " becomes "abc", while a vertical tab or line
// end stays.
QByteArrayView trimWs(QByteArrayView s)
{
    while (!s.isEmpty() && (s.front() == ' ' || s.front() == '\t'))
        s = s.sliced(1);
    while (!s.isEmpty() && (s.back() == ' ' || s.back() == '\t'))
        s.chop(1);
    return s;
}

// Optional whitespace in HTTP is space and tab only: QString::trimmed() would also strip
// vertical tab, form feed and line ends, so "\x0bchunked" would pass for "chunked".
QString trimOws(const QString& s)
{
    qsizetype a = 0, b = s.size();
    while (a < b && (s[a] == QLatin1Char(' ') || s[a] == QLatin1Char('\t')))
        ++a;
    while (b > a && (s[b - 1] == QLatin1Char(' ') || s[b - 1] == QLatin1Char('\t')))
        --b;
    return s.mid(a, b - a);
}

// Matches whole comma-separated elements case-insensitively: "Keep-Alive, Upgrade" holds
// "keep-alive", but "closed" does not hold "close".
bool hasToken(const QString& headerValue, const QString& token)
{
    const auto parts = headerValue.split(QLatin1Char(','));
    for (const auto& p : parts)
        if (trimOws(p).compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// -1 marks a non-hex byte, which ends the digits of a chunk-size line.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Bounds a chunk-size line, extensions included, so a line that never ends cannot grow the buffer
// without limit.
constexpr qsizetype kMaxChunkLine = 4096;

// Parsers live on the event loop, but nothing forbids one on another thread.
std::atomic<qint64> g_reservedBodyBytes{0};
// Default bound of 1 GiB, shared by every parser in the process.
std::atomic<qint64> g_maxReservedBodyBytes{1024LL * 1024 * 1024};

} // namespace

HttpRequestParser::~HttpRequestParser()
{
    _releaseReservation();
}

void HttpRequestParser::setMaxReservedBodyBytes(qint64 bytes)
{
    // A negative bound is clamped to 0. Then no positive reservation fits, and every body grows as
    // it arrives.
    g_maxReservedBodyBytes = std::max<qint64>(0, bytes);
}

qint64 HttpRequestParser::maxReservedBodyBytes()
{
    return g_maxReservedBodyBytes.load();
}

qint64 HttpRequestParser::reservedBodyBytes()
{
    return g_reservedBodyBytes.load();
}

// Compare-and-swap loop: on a lost race compare_exchange_weak reloads `current` and the bound is
// tested again. Example: bound 1 GiB, 900 MiB reserved, a 200 MiB body gets no reservation and
// m_reserved stays 0.
void HttpRequestParser::_reserveBody(qint64 size)
{
    qint64 current = g_reservedBodyBytes.load();
    do {
        if (current + size > g_maxReservedBodyBytes.load())
            return; // the body grows as it arrives
    } while (!g_reservedBodyBytes.compare_exchange_weak(current, current + size));
    m_reserved = size;
    m_current.body.reserve(static_cast<qsizetype>(size));
}

// Zeroing m_reserved makes a second call (after _finishRequest or _fail, then from the destructor)
// subtract nothing.
void HttpRequestParser::_releaseReservation()
{
    if (m_reserved > 0)
        g_reservedBodyBytes.fetch_sub(m_reserved);
    m_reserved = 0;
}

qsizetype HttpRequestParser::bufferedBytes() const
{
    // Between requests m_current is empty, so only the unparsed tail counts; during a body the
    // assembled body is added.
    const qsizetype unparsed = m_buf.size() - m_pos;
    return readingBody() ? unparsed + m_current.body.size() : unparsed;
}

void HttpRequestParser::feed(QByteArrayView data)
{
    // A failed parser discards input, so its cleared buffer stays empty.
    if (m_phase == Phase::Failed || data.isEmpty())
        return;
    m_buf.append(data);
}

// Loops while the device reports bytes. Each round grows the target, reads into the new space,
// then shrinks it back to what was actually read.
qint64 HttpRequestParser::readFrom(QIODevice& device)
{
    qint64 total = 0;
    while (m_phase != Phase::Failed) {
        const qint64 available = device.bytesAvailable();
        if (available <= 0)
            break;
        QByteArray* target = &m_buf;
        qint64 want = available;
        // Nothing unparsed is waiting: body bytes can skip the buffer. What follows the
        // body (a pipelined request) goes to the buffer.
        if (m_phase == Phase::FixedBody && m_remaining > 0 && m_pos >= m_buf.size()) {
            target = &m_current.body;
            want = std::min(available, m_remaining);
        }
        const qsizetype before = target->size();
        target->resize(before + static_cast<qsizetype>(want));
        const qint64 got = device.read(target->data() + before, want);
        // A negative result counts as zero bytes, so a failed read leaves the target at its old
        // size.
        target->resize(before + static_cast<qsizetype>(std::max<qint64>(got, 0)));
        if (got <= 0)
            break;
        total += got;
        // Direct body reads lower m_remaining here. Bytes that went to m_buf are counted later,
        // when next() moves them into the body.
        if (target == &m_current.body)
            m_remaining -= got;
    }
    return total;
}

bool HttpRequestParser::hasPartialRequest() const
{
    if (m_phase == Phase::Failed)
        return false;
    // In the Head phase only unconsumed bytes mean a partial request; any body phase means the
    // head is already parsed.
    return m_phase != Phase::Head || m_pos < m_buf.size();
}

qsizetype HttpRequestParser::_findLf(qsizetype from) const
{
    if (from >= m_buf.size())
        return -1;
    const void* p = std::memchr(m_buf.constData() + from, '\n', static_cast<size_t>(m_buf.size() - from));
    return p ? static_cast<const char*>(p) - m_buf.constData() : -1;
}

HttpRequestParser::Result HttpRequestParser::_fail(int status, const QString& message)
{
    m_phase = Phase::Failed;
    m_errorStatus = status;
    m_errorMessage = message;
    // Dropping the buffer and the half-built request also releases the body reservation, so a
    // failed upload holds no share of the budget.
    m_buf.clear();
    m_pos = 0;
    m_current = Request();
    _releaseReservation();
    return Result::Error;
}

void HttpRequestParser::_compact()
{
    // Leaves the buffer alone when nothing is consumed.
    if (m_pos == 0)
        return;
    // Dropping consumed bytes costs a copy of the rest; do it when it pays off.
    if (m_pos >= m_buf.size()) {
        m_buf.clear();
        // m_scanFrom shifts by the same amount, so it keeps pointing at the same byte.
        m_scanFrom -= m_pos;
        m_pos = 0;
    } else if (m_pos > 64 * 1024 || m_pos > m_buf.size() / 2) {
        m_buf.remove(0, m_pos);
        m_scanFrom -= m_pos;
        m_pos = 0;
    }
    if (m_scanFrom < 0)
        m_scanFrom = 0;
}

HttpRequestParser::Result HttpRequestParser::next()
{
    for (;;) {
        switch (m_phase) {
        case Phase::Failed:
            return Result::Error;

        case Phase::Head: {
            // Empty lines before a request line are tolerated.
            while (m_pos < m_buf.size() && (m_buf[m_pos] == '\n' || m_buf[m_pos] == '\r')) {
                // A CR as the last byte may still be followed by LF; the loop stops and waits for
                // more bytes.
                if (m_buf[m_pos] == '\r' && (m_pos + 1 >= m_buf.size()))
                    break;
                // A CR followed by anything but LF is malformed.
                if (m_buf[m_pos] == '\r' && m_buf[m_pos + 1] != '\n')
                    return _fail(400, QStringLiteral("linha de requisição inválida"));
                ++m_pos;
            }
            // Resuming where the last call stopped keeps repeated NeedMore calls linear in the new
            // bytes instead of rescanning the head.
            if (m_scanFrom < m_pos)
                m_scanFrom = m_pos;
            qsizetype headEnd = -1, bodyStart = -1;
            // Looks for an LF followed by LF or CRLF, i.e. the blank line. For "GET /
            // HTTP/1.1\r\n\r\n" the first LF is at 15, so headEnd is 16 and bodyStart is 18.
            for (;;) {
                const qsizetype lf = _findLf(m_scanFrom);
                if (lf < 0) {
                    m_scanFrom = m_buf.size();
                    break;
                }
                // The LF is the last byte, so m_scanFrom stays on it and the same LF is tested
                // again once more bytes arrive.
                if (lf + 1 >= m_buf.size()) {
                    m_scanFrom = lf;
                    break;
                }
                if (m_buf[lf + 1] == '\n') {
                    headEnd = lf + 1;
                    bodyStart = lf + 2;
                    break;
                }
                if (m_buf[lf + 1] == '\r') {
                    if (lf + 2 >= m_buf.size()) {
                        m_scanFrom = lf;
                        break;
                    }
                    if (m_buf[lf + 2] == '\n') {
                        headEnd = lf + 1;
                        bodyStart = lf + 3;
                        break;
                    }
                }
                // Not a blank line; the search continues after this LF.
                m_scanFrom = lf + 1;
            }
            if (headEnd < 0) {
                // A client speaking something else (a TLS hello, a binary protocol) may never
                // end a line; its first bytes already show that they are no method.
                constexpr qsizetype kMethodPeek = 16;
                // Up to 16 bytes before a space or line end must all be token characters, so a
                // non-HTTP client fails at once instead of filling 64 KiB first.
                for (qsizetype i = m_pos, end = std::min(m_buf.size(), m_pos + kMethodPeek); i < end; ++i) {
                    const char c = m_buf[i];
                    if (c == ' ' || c == '\r' || c == '\n')
                        break;
                    if (!isTokenChar(c))
                        return _fail(400, QStringLiteral("linha de requisição inválida"));
                }
                // With no blank line yet, every unconsumed byte already counts against the head
                // limit.
                if (m_buf.size() - m_pos > m_limits.maxHeadBytes)
                    return _fail(431, QStringLiteral("cabeçalhos excedem o limite de 64 KiB"));
                _compact();
                return Result::NeedMore;
            }
            // The whole head, blank line included, is measured.
            if (bodyStart - m_pos > m_limits.maxHeadBytes)
                return _fail(431, QStringLiteral("cabeçalhos excedem o limite de 64 KiB"));
            const Result r = _parseHead(headEnd, bodyStart);
            if (r == Result::Error)
                return r;
            // _parseHead leaves the phase at Head only when there is no body; otherwise the loop
            // continues into the body phase in the same call.
            if (m_phase == Phase::Head)
                return _finishRequest(); // no body
            continue;
        }

        case Phase::FixedBody: {
            // readFrom may already have filled the body directly and lowered m_remaining, so
            // `take` can be 0 here.
            const qint64 take = std::min<qint64>(m_buf.size() - m_pos, m_remaining);
            if (take > 0) {
                m_current.body.append(m_buf.constData() + m_pos, static_cast<qsizetype>(take));
                m_pos += static_cast<qsizetype>(take);
                m_remaining -= take;
            }
            if (m_remaining > 0) {
                _compact();
                return Result::NeedMore;
            }
            return _finishRequest();
        }

        case Phase::ChunkSize: {
            // A size line is hex digits, optional space or tab, then optional ';' extensions,
            // which are ignored.
            const qsizetype lf = _findLf(m_pos);
            if (lf < 0) {
                if (m_buf.size() - m_pos > kMaxChunkLine)
                    return _fail(400, QStringLiteral("linha de tamanho de bloco inválida"));
                _compact();
                return Result::NeedMore;
            }
            if (lf - m_pos > kMaxChunkLine)
                return _fail(400, QStringLiteral("linha de tamanho de bloco inválida"));
            QByteArrayView line(m_buf.constData() + m_pos, lf - m_pos);
            if (line.endsWith('\r'))
                line.chop(1);
            qint64 size = 0;
            qsizetype i = 0;
            for (; i < line.size(); ++i) {
                const int h = hexValue(line[i]);
                if (h < 0)
                    break;
                // Checked before each shift: `size` never exceeds maxBodyBytes/16 + 1 before
                // multiplying, so the result stays near the limit and far from qint64 overflow.
                // With 256 MiB that is 16 MiB + 1. Leading zeros never trip it.
                if (size > (m_limits.maxBodyBytes >> 4) + 1)
                    return _fail(413, QStringLiteral("corpo da requisição excede o limite de 256 MiB"));
                size = size * 16 + h;
            }
            // The line must start with at least one hex digit.
            if (i == 0)
                return _fail(400, QStringLiteral("tamanho de bloco inválido"));
            const QByteArrayView rest = trimWs(line.sliced(i));
            if (!rest.isEmpty() && rest.front() != ';')
                return _fail(400, QStringLiteral("tamanho de bloco inválido"));
            // The chunk is checked against what is left of the decoded body limit: with 250 MiB
            // already decoded, a 10 MiB chunk gets 413 under 256 MiB.
            if (size > m_limits.maxBodyBytes - m_current.body.size())
                return _fail(413, QStringLiteral("corpo da requisição excede o limite de 256 MiB"));
            m_pos = lf + 1;
            // A zero-size chunk ends the data; trailers follow.
            if (size == 0) {
                m_phase = Phase::Trailers;
                m_trailerBytes = 0;
            } else {
                m_remaining = size;
                m_phase = Phase::ChunkData;
            }
            continue;
        }

        case Phase::ChunkData: {
            const qint64 available = m_buf.size() - m_pos;
            const qint64 take = std::min(available, m_remaining);
            if (take > 0) {
                m_current.body.append(m_buf.constData() + m_pos, static_cast<qsizetype>(take));
                m_pos += static_cast<qsizetype>(take);
                m_remaining -= take;
            }
            if (m_remaining > 0) {
                _compact();
                return Result::NeedMore;
            }
            m_phase = Phase::ChunkDataEnd;
            continue;
        }

        // After chunk data, exactly LF or CRLF must follow; any other byte means the chunk ran
        // past its declared size.
        case Phase::ChunkDataEnd: {
            const qsizetype available = m_buf.size() - m_pos;
            if (available < 1)
                return Result::NeedMore;
            if (m_buf[m_pos] == '\n') {
                m_pos += 1;
            } else if (m_buf[m_pos] == '\r') {
                if (available < 2)
                    return Result::NeedMore;
                if (m_buf[m_pos + 1] != '\n')
                    return _fail(400, QStringLiteral("bloco sem fim de linha"));
                m_pos += 2;
            } else {
                return _fail(400, QStringLiteral("bloco maior que o tamanho declarado"));
            }
            m_phase = Phase::ChunkSize;
            continue;
        }

        // Reads trailers line by line until the blank line. m_trailerBytes adds up every line, so
        // many short trailers share one head-sized limit.
        case Phase::Trailers: {
            const qsizetype lf = _findLf(m_pos);
            if (lf < 0) {
                // The incomplete line counts together with the trailer lines already consumed.
                if (m_trailerBytes + (m_buf.size() - m_pos) > m_limits.maxHeadBytes)
                    return _fail(431, QStringLiteral("cabeçalhos excedem o limite de 64 KiB"));
                _compact();
                return Result::NeedMore;
            }
            QByteArrayView line(m_buf.constData() + m_pos, lf - m_pos);
            m_trailerBytes += lf + 1 - m_pos;
            if (m_trailerBytes > m_limits.maxHeadBytes)
                return _fail(431, QStringLiteral("cabeçalhos excedem o limite de 64 KiB"));
            m_pos = lf + 1;
            if (line.endsWith('\r'))
                line.chop(1);
            if (line.isEmpty())
                return _finishRequest();
            // Trailer fields carry nothing we use; they only have to be well formed.
            const qsizetype colon = line.indexOf(':');
            // Only the name is checked: a colon that is not the first byte and a token before it.
            // The value is skipped.
            if (colon <= 0 || !isToken(line.first(colon)))
                return _fail(400, QStringLiteral("campo de trailer inválido"));
            continue;
        }
        }
    }
}

// `head` ends with the LF of the last header line and excludes the blank line; m_pos already
// points at the body when parsing starts.
HttpRequestParser::Result HttpRequestParser::_parseHead(qsizetype headEnd, qsizetype bodyStart)
{
    const QByteArrayView head(m_buf.constData() + m_pos, headEnd - m_pos);
    m_pos = bodyStart;
    m_scanFrom = m_pos;
    m_current = Request();

    // Splits on LF and drops one trailing CR per line. Because head ends in LF, no empty trailing
    // line is produced.
    QList<QByteArrayView> lines;
    qsizetype start = 0;
    while (start < head.size()) {
        qsizetype lf = head.indexOf('\n', start);
        if (lf < 0)
            lf = head.size();
        QByteArrayView line = head.sliced(start, lf - start);
        if (line.endsWith('\r'))
            line.chop(1);
        lines.append(line);
        start = lf + 1;
    }
    if (lines.isEmpty())
        return _fail(400, QStringLiteral("linha de requisição ausente"));

    // Request line: method SP target SP version, nothing else. A carriage return left in it
    // ("HTTP/1.1\r\r\n") is a malformed line, not an unknown version.
    const QByteArrayView requestLine = lines.first();
    // Only one CR was chopped, so any CR still present is a stray one.
    if (requestLine.contains('\r'))
        return _fail(400, QStringLiteral("linha de requisição inválida"));
    const qsizetype sp1 = requestLine.indexOf(' ');
    const qsizetype sp2 = sp1 < 0 ? -1 : requestLine.indexOf(' ', sp1 + 1);
    // Exactly two spaces and a non-empty method; a third space fails.
    if (sp1 <= 0 || sp2 < 0 || requestLine.indexOf(' ', sp2 + 1) >= 0)
        return _fail(400, QStringLiteral("linha de requisição inválida"));
    const QByteArrayView method = requestLine.first(sp1);
    const QByteArrayView target = requestLine.sliced(sp1 + 1, sp2 - sp1 - 1);
    const QByteArrayView version = requestLine.sliced(sp2 + 1);
    if (!isToken(method))
        return _fail(400, QStringLiteral("método inválido"));
    if (target.isEmpty())
        return _fail(400, QStringLiteral("destino da requisição ausente"));
    // Control bytes, space and DEL are refused in the target.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return _fail(400, QStringLiteral("destino da requisição inválido"));
    // Accepts origin form ("/path"), the asterisk form and absolute http or https URLs.
    if (target.front() != '/' && target != "*" && !target.startsWith("http://") && !target.startsWith("https://"))
        return _fail(400, QStringLiteral("destino da requisição inválido"));
    // A well-formed but other HTTP version gets 505; anything else gets 400.
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        if (version.startsWith("HTTP/"))
            return _fail(505, QStringLiteral("versão HTTP não suportada"));
        return _fail(400, QStringLiteral("versão HTTP inválida"));
    }
    // The method is upper-cased, so "get" is handled as "GET".
    m_current.method = QString::fromLatin1(method).toUpper();
    m_current.target = QString::fromLatin1(target);
    m_current.version = QString::fromLatin1(version);

    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArrayView line = lines[i];
        if (line.isEmpty())
            continue;
        // Obsolete line folding (a continuation line starting with space or tab) is refused.
        if (line.front() == ' ' || line.front() == '\t')
            return _fail(400, QStringLiteral("cabeçalho dobrado não é aceito"));
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return _fail(400, QStringLiteral("cabeçalho sem nome"));
        const QByteArrayView name = line.first(colon);
        if (!isToken(name))
            return _fail(400, QStringLiteral("nome de cabeçalho inválido"));
        const QByteArrayView value = trimWs(line.sliced(colon + 1));
        // A CR can remain inside a value because only the trailing CR was chopped; NUL, CR and LF
        // are all refused.
        for (char c : value)
            if (c == '\0' || c == '\r' || c == '\n')
                return _fail(400, QStringLiteral("valor de cabeçalho inválido"));
        m_current.headers.append({QString::fromLatin1(name), QString::fromLatin1(value)});
    }

    std::optional<QString> transferEncoding, connection, expect;
    std::optional<qint64> contentLength;
    // Repeated Transfer-Encoding and Connection headers are joined with ", " into one list; for
    // Expect the last header wins.
    for (const auto& [name, value] : m_current.headers) {
        if (name.compare(QLatin1String("transfer-encoding"), Qt::CaseInsensitive) == 0) {
            transferEncoding = transferEncoding ? *transferEncoding + QStringLiteral(", ") + value : value;
        } else if (name.compare(QLatin1String("content-length"), Qt::CaseInsensitive) == 0) {
            // Repeated or listed lengths must all agree.
            for (const QString& part : value.split(QLatin1Char(','))) {
                const QString t = trimOws(part);
                // At most 18 digits keeps toLongLong within qint64. Longer values get 413 without
                // being parsed.
                if (t.isEmpty() || t.size() > 18)
                    return t.size() > 18 ? _fail(413, QStringLiteral("corpo da requisição excede o limite de 256 MiB"))
                                         : _fail(400, QStringLiteral("Content-Length inválido"));
                for (QChar c : t)
                    if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                        return _fail(400, QStringLiteral("Content-Length inválido"));
                const qint64 n = t.toLongLong();
                // "5, 5" or two equal headers pass; "5, 6" fails.
                if (contentLength && *contentLength != n)
                    return _fail(400, QStringLiteral("Content-Length inválido"));
                contentLength = n;
            }
        } else if (name.compare(QLatin1String("connection"), Qt::CaseInsensitive) == 0) {
            connection = connection ? *connection + QStringLiteral(", ") + value : value;
        } else if (name.compare(QLatin1String("expect"), Qt::CaseInsensitive) == 0) {
            expect = value;
        }
    }

    // HTTP/1.1 connections persist unless "close" is listed; HTTP/1.0 connections persist only
    // with "keep-alive".
    const bool http11 = m_current.version == QLatin1String("HTTP/1.1");
    if (http11)
        m_current.keepAlive = !(connection && hasToken(*connection, QStringLiteral("close")));
    else
        m_current.keepAlive = connection && hasToken(*connection, QStringLiteral("keep-alive"));

    if (transferEncoding) {
        // A request that carries both framings is how requests get smuggled; refuse it.
        if (contentLength)
            return _fail(400, QStringLiteral("Transfer-Encoding e Content-Length juntos"));
        // Only a lone "chunked" is accepted: "gzip, chunked", or two headers joined into "chunked,
        // chunked", get 501.
        if (trimOws(*transferEncoding).compare(QLatin1String("chunked"), Qt::CaseInsensitive) != 0)
            return _fail(501, QStringLiteral("Transfer-Encoding não suportado"));
        m_phase = Phase::ChunkSize;
    } else if (contentLength && *contentLength > 0) {
        if (*contentLength > m_limits.maxBodyBytes)
            return _fail(413, QStringLiteral("corpo da requisição excede o limite de 256 MiB"));
        m_remaining = *contentLength;
        m_phase = Phase::FixedBody;
        // Runs after the limit check. When the global budget is full, no reservation is made and
        // the body grows as it arrives.
        _reserveBody(*contentLength);
    } else {
        m_phase = Phase::Head;
    }
    // Set only for HTTP/1.1 requests that have a body still to come.
    if (m_phase != Phase::Head && http11 && expect
        && expect->compare(QLatin1String("100-continue"), Qt::CaseInsensitive) == 0)
        m_continueRequested = true;
    // NeedMore here only means "no error"; next() then looks at the phase to decide what to do.
    return Result::NeedMore;
}

HttpRequestParser::Result HttpRequestParser::_finishRequest()
{
    // The next Ready result overwrites m_ready, so take() must be called before next() is called
    // again.
    m_ready = std::move(m_current);
    m_current = Request();
    _releaseReservation();
    m_phase = Phase::Head;
    m_remaining = 0;
    m_continueRequested = false;
    // The next head search starts at the first byte of a pipelined request, if any.
    m_scanFrom = m_pos;
    _compact();
    return Result::Ready;
}
