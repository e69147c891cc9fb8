#include "printers/socket_wait.h"

#include <QDeadlineTimer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>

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

namespace {

// The stall time, cut short by the overall deadline.
std::chrono::milliseconds boundedBy(std::chrono::milliseconds stall, const QDeadlineTimer& overall)
{
    if (overall.isForever())
        return stall;
    return std::max(std::chrono::milliseconds(0),
                    std::min(stall, std::chrono::duration_cast<std::chrono::milliseconds>(overall.remainingTimeAsDuration())));
}

} // namespace

QCoro::Task<Outcome> flush(QAbstractSocket& socket, std::chrono::milliseconds stall, QDeadlineTimer overall)
{
    SocketEvents events(socket);
    QDeadlineTimer deadline(boundedBy(stall, overall));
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
            deadline.setRemainingTime(boundedBy(stall, overall)); // progress: the printer is taking data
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

QCoro::Task<Outcome> finish(QAbstractSocket& socket, std::chrono::milliseconds stall, QDeadlineTimer overall)
{
#ifdef Q_OS_LINUX
    // A descriptor of our own for the same connection: Qt closes its own when it reads the
    // end or a reset, and would take the reset's error with it.
    const int fd = ::dup(static_cast<int>(socket.socketDescriptor()));
    if (fd < 0)
        co_return co_await close(socket, boundedBy(stall, overall));
    socket.abort(); // Qt lets go; the connection lives on in `fd`
    ::shutdown(fd, SHUT_WR);
    // What the printer has acknowledged shows in the send queue (sent and not yet
    // acknowledged bytes); once it is empty, a printer that keeps its side open gets this long.
    constexpr std::chrono::milliseconds kOpenSideGrace{1000};
    constexpr std::chrono::milliseconds kPoll{5};
    QDeadlineTimer deadline(boundedBy(stall, overall));
    std::optional<QDeadlineTimer> grace;
    int lastQueued = -1;
    Outcome result = Outcome::timedOut;
    for (;;) {
        char scratch[512];
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        int queued = 0;
        const bool known = ::ioctl(fd, SIOCOUTQ, &queued) == 0;
        if (n == 0) {
            // The printer closed its side: it had everything when nothing waits for its
            // acknowledgement.
            result = !known || queued == 0 ? Outcome::done : Outcome::failed;
            break;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            result = Outcome::failed; // reset: the printer threw the job away
            break;
        }
        if (n > 0)
            continue; // the printer said something (a status line): not the end
        if (known && queued != lastQueued) {
            if (lastQueued < 0 || queued < lastQueued)
                deadline.setRemainingTime(boundedBy(stall, overall)); // progress
            lastQueued = queued;
        }
        if (known && queued == 0 && !grace)
            grace = QDeadlineTimer(kOpenSideGrace);
        if (grace && grace->hasExpired()) {
            result = Outcome::done;
            break;
        }
        if (deadline.hasExpired()) {
            result = Outcome::timedOut;
            break;
        }
        co_await QCoro::sleepFor(kPoll);
    }
    if (result != Outcome::done) {
        // Nothing more is sent on a failed job: the connection ends at once.
        const linger abortive{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    ::close(fd);
    co_return result;
#else
    co_return co_await close(socket, boundedBy(stall, overall));
#endif
}

} // namespace printersocket

