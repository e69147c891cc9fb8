#pragma once

#include <QAbstractSocket>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>

// Awaitable steps of a raw TCP exchange with a printer. Each step ends as soon as the
// socket reaches the state it waits for or fails (a refused connection does not wait for
// the time-out).
namespace printersocket {

enum class Outcome { done, failed, timedOut };

// connectToHost and wait until connected, failed, or `timeout` passed (the socket is
// aborted then).
QCoro::Task<Outcome> connect(QAbstractSocket& socket, QString host, quint16 port, std::chrono::milliseconds timeout);
// Waits until everything written to the socket was handed to the system. `stall` bounds
// the time without any progress, `overall` the whole wait.
QCoro::Task<Outcome> flush(QAbstractSocket& socket, std::chrono::milliseconds stall,
                           QDeadlineTimer overall = QDeadlineTimer(QDeadlineTimer::Forever));
// Ends a job sent to a raw printer port: the end of the data is signalled (half-close),
// then it waits until the printer's side has acknowledged every byte and closed too. A
// printer that resets the connection before that did not get the whole job: failed, even
// when the bytes had all left this machine. A printer that acknowledged everything but keeps
// its side open is given a moment, then the job counts as delivered. `stall` bounds the time
// without progress, `overall` the whole wait. Where the system cannot tell acknowledged
// bytes apart, this is close().
QCoro::Task<Outcome> finish(QAbstractSocket& socket, std::chrono::milliseconds stall,
                            QDeadlineTimer overall = QDeadlineTimer(QDeadlineTimer::Forever));
// disconnectFromHost (after pending data went out) and wait until closed.
QCoro::Task<Outcome> close(QAbstractSocket& socket, std::chrono::milliseconds timeout);

// Wakes an awaiting step whenever the socket makes progress or changes state.
class SocketEvents : public QObject {
    Q_OBJECT
public:
    explicit SocketEvents(QAbstractSocket& socket);
signals:
    void fired();
};

} // namespace printersocket
