#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

class QIODevice;

// Incremental HTTP/1.x request parser. Bytes go in with feed(); next() hands out one complete
// request at a time (head and body), or an error with the status to answer. Pipelined requests
// in one buffer come out one after the other. After an error the parser stays failed: the
// connection answers once and closes.
class HttpRequestParser {
public:
    struct Limits {
        qsizetype maxHeadBytes = 64 * 1024;             // request line + headers (and trailers)
        qint64 maxBodyBytes = 256LL * 1024 * 1024;      // decoded body
    };

    struct Request {
        QString method;  // upper case
        QString target;  // as sent
        QString version; // "HTTP/1.1" or "HTTP/1.0"
        QList<QPair<QString, QString>> headers; // names as sent, values trimmed
        QByteArray body;
        bool keepAlive = true;
    };

    enum class Result { NeedMore, Ready, Error };

    HttpRequestParser() = default;
    explicit HttpRequestParser(Limits limits) : m_limits(limits) {}
    ~HttpRequestParser();
    // A parser owns a share of the process-wide body reservation (below).
    HttpRequestParser(const HttpRequestParser&) = delete;
    HttpRequestParser& operator=(const HttpRequestParser&) = delete;

    void feed(QByteArrayView data);
    // Reads what `device` has ready, as feed() does. Bytes of a body announced by
    // Content-Length go straight into the request's body, which was given its whole size
    // when the head arrived: a large upload is neither copied as it grows nor copied again
    // when it is complete. Returns the bytes read.
    qint64 readFrom(QIODevice& device);
    Result next();
    // The request of the last Ready result.
    Request take() { return std::move(m_ready); }

    int errorStatus() const { return m_errorStatus; }
    QString errorMessage() const { return m_errorMessage; }
    // Part of a request has arrived but not all of it.
    bool hasPartialRequest() const;
    // The head is parsed and the body is still coming.
    bool readingBody() const { return m_phase != Phase::Head && m_phase != Phase::Failed; }
    // True once per request whose head asked for "Expect: 100-continue" and whose body is
    // still to come.
    bool takeContinueRequest() { return std::exchange(m_continueRequested, false); }
    // Bytes of the request now arriving held so far: the body read and what is not parsed yet.
    qsizetype bufferedBytes() const;

    // Room reserved ahead for bodies still arriving, over every parser of the process: a
    // body gets its announced size at once only while the total stays under this bound
    // (1 GiB; tests lower it), so clients that announce large bodies and send little cannot
    // claim unbounded address space. Past it a body grows as it arrives.
    static void setMaxReservedBodyBytes(qint64 bytes);
    static qint64 maxReservedBodyBytes();
    static qint64 reservedBodyBytes();

private:
    enum class Phase { Head, FixedBody, ChunkSize, ChunkData, ChunkDataEnd, Trailers, Failed };

    Result _fail(int status, const QString& message);
    Result _parseHead(qsizetype headEnd, qsizetype bodyStart);
    Result _finishRequest();
    void _reserveBody(qint64 size);
    void _releaseReservation();
    void _compact();
    // Position of the next line feed at or after `from`, or -1.
    qsizetype _findLf(qsizetype from) const;

    Limits m_limits;
    QByteArray m_buf;
    qsizetype m_pos = 0;        // start of unconsumed bytes
    qsizetype m_scanFrom = 0;   // head: where the search for the blank line resumes
    Phase m_phase = Phase::Head;
    Request m_current;
    Request m_ready;
    qint64 m_remaining = 0;     // bytes left in the fixed body or the current chunk
    qsizetype m_trailerBytes = 0;
    qint64 m_reserved = 0;      // this parser's share of the process-wide reservation
    bool m_continueRequested = false;
    int m_errorStatus = 0;
    QString m_errorMessage;
};
