#pragma once

#include <QAbstractSocket>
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
// the time without any progress.
QCoro::Task<Outcome> flush(QAbstractSocket& socket, std::chrono::milliseconds stall);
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
