#include "printers/socket_wait.h"

#include <QDeadlineTimer>

#include <qcoro/qcorosignal.h>

namespace printersocket {

SocketEvents::SocketEvents(QAbstractSocket& socket)
{
    connect(&socket, &QAbstractSocket::stateChanged, this, &SocketEvents::fired);
    connect(&socket, &QAbstractSocket::errorOccurred, this, &SocketEvents::fired);
    connect(&socket, &QAbstractSocket::bytesWritten, this, &SocketEvents::fired);
    connect(&socket, &QAbstractSocket::disconnected, this, &SocketEvents::fired);
}

namespace {

// Waits for the next socket event or the deadline; false when the deadline passed.
QCoro::Task<bool> nextEvent(SocketEvents& events, const QDeadlineTimer& deadline)
{
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remainingTimeAsDuration());
    if (remaining.count() <= 0)
        co_return false;
    const auto woke = co_await qCoro(&events, &SocketEvents::fired, remaining);
    co_return woke.has_value() || !deadline.hasExpired();
}

} // namespace

QCoro::Task<Outcome> connect(QAbstractSocket& socket, QString host, quint16 port, std::chrono::milliseconds timeout)
{
    SocketEvents events(socket);
    const QDeadlineTimer deadline(timeout);
    socket.connectToHost(host, port);
    for (;;) {
        switch (socket.state()) {
        case QAbstractSocket::ConnectedState:
            co_return Outcome::done;
        case QAbstractSocket::UnconnectedState:
            co_return Outcome::failed;
        default:
            break;
        }
        if (!co_await nextEvent(events, deadline)) {
            socket.abort();
            co_return Outcome::timedOut;
        }
    }
}

QCoro::Task<Outcome> flush(QAbstractSocket& socket, std::chrono::milliseconds stall)
{
    SocketEvents events(socket);
    QDeadlineTimer deadline(stall);
    // Hands what the system takes right now over at once (without blocking), instead of
    // waiting a turn of the event loop for the socket to become writable: a label usually
    // fits in the send buffer whole.
    socket.flush();
    qint64 pending = socket.bytesToWrite();
    while (pending > 0) {
        if (socket.state() != QAbstractSocket::ConnectedState)
            co_return Outcome::failed;
        if (!co_await nextEvent(events, deadline))
            co_return Outcome::timedOut;
        const qint64 now = socket.bytesToWrite();
        if (now < pending)
            deadline.setRemainingTime(stall); // progress: the printer is taking data
        pending = now;
    }
    co_return socket.state() == QAbstractSocket::ConnectedState ? Outcome::done : Outcome::failed;
}

QCoro::Task<Outcome> close(QAbstractSocket& socket, std::chrono::milliseconds timeout)
{
    SocketEvents events(socket);
    const QDeadlineTimer deadline(timeout);
    socket.disconnectFromHost();
    while (socket.state() != QAbstractSocket::UnconnectedState) {
        if (!co_await nextEvent(events, deadline)) {
            socket.abort();
            co_return Outcome::timedOut;
        }
    }
    co_return Outcome::done;
}

} // namespace printersocket
