#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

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
    explicit HttpRequestParser(Limits limits) : _limits(limits) {}

    void feed(QByteArrayView data);
    Result next();
    // The request of the last Ready result.
    Request take() { return std::move(_ready); }

    int errorStatus() const { return _errorStatus; }
    QString errorMessage() const { return _errorMessage; }
    // Part of a request has arrived but not all of it.
    bool hasPartialRequest() const;
    // The head is parsed and the body is still coming.
    bool readingBody() const { return _phase != Phase::Head && _phase != Phase::Failed; }
    // True once per request whose head asked for "Expect: 100-continue" and whose body is
    // still to come.
    bool takeContinueRequest() { return std::exchange(_continueRequested, false); }
    qsizetype bufferedBytes() const { return _buf.size() - _pos; }

private:
    enum class Phase { Head, FixedBody, ChunkSize, ChunkData, ChunkDataEnd, Trailers, Failed };

    Result _fail(int status, const QString& message);
    Result _parseHead(qsizetype headEnd, qsizetype bodyStart);
    Result _finishRequest();
    void _compact();
    // Position of the next line feed at or after `from`, or -1.
    qsizetype _findLf(qsizetype from) const;

    Limits _limits;
    QByteArray _buf;
    qsizetype _pos = 0;        // start of unconsumed bytes
    qsizetype _scanFrom = 0;   // head: where the search for the blank line resumes
    Phase _phase = Phase::Head;
    Request _current;
    Request _ready;
    qint64 _remaining = 0;     // bytes left in the fixed body or the current chunk
    qsizetype _trailerBytes = 0;
    bool _continueRequested = false;
    int _errorStatus = 0;
    QString _errorMessage;
};
