// brevindo-printer-sim: listens like a raw-TCP label printer and records every job.
//
//   brevindo-printer-sim [--port 9100] [--host 127.0.0.1] --out DIR
//                        [--mode accept|hang|close-early|refuse] [--close-after BYTES]
//                        [--status FLAGS] [--status-file PATH] [--hs-silent] [--hs-delay MS]
//
// accept       read everything the client sends; one file per connection that sent bytes
//              (job-0001.bin, job-0002.bin, ... in arrival order); connection tests that send
//              nothing leave no file.
// hang         accept connections but never read or close them (the client's writes stall).
// close-early  read --close-after bytes (default 16), record them, then close the connection.
// refuse       hold the port without accepting: every connection attempt is refused, as by a
//              printer that is switched off, and no other program can take the port meanwhile.
// --port 0 picks a free port; the one chosen is in the ready line.
//
// Host status: every "~HS" a connection sends is answered with the three framed strings
// of a ZPL printer's host status. FLAGS is a comma-separated list of paper-out, paused,
// head-open, ribbon-out, buffer-full (empty or "none": all clear). --status-file names a
// file read again at every query, holding the same kind of list, so a test or a person can
// change the state while the simulator runs (echo paper-out > FILE); a missing file falls
// back to --status. The word "silent" in the list, or --hs-silent, makes the printer never
// answer (as a printer whose firmware ignores the query); --hs-delay answers late.
// A connection that sent nothing but "~HS" queries is not a print job and leaves no job
// file; each query appends one line to DIR/status-queries.log instead ("answered" or
// "silent"). A job that also carries "~HS" is answered and recorded as usual.
//
// Prints "listening on HOST:PORT" once ready; SIGTERM/SIGINT stop it.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QDateTime>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

int g_pipe[2] = {-1, -1};

void onSignal(int)
{
    const char b = 1;
    [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
}

struct Options {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 9100;
    QString out;
    QString mode = QStringLiteral("accept");
    qint64 closeAfter = 16;
    QString status;
    QString statusFile;
    bool hsSilent = false;
    int hsDelayMs = 0;
};

struct HostState {
    bool paperOut = false;
    bool paused = false;
    bool headOpen = false;
    bool ribbonOut = false;
    bool bufferFull = false;
    bool silent = false;
};

// nullopt when the list names something unknown.
std::optional<HostState> parseFlags(const QString& list)
{
    HostState state;
    for (const QString& raw : list.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts)) {
        const QString word = raw.toLower();
        if (word == QLatin1String("paper-out"))
            state.paperOut = true;
        else if (word == QLatin1String("paused"))
            state.paused = true;
        else if (word == QLatin1String("head-open"))
            state.headOpen = true;
        else if (word == QLatin1String("ribbon-out"))
            state.ribbonOut = true;
        else if (word == QLatin1String("buffer-full"))
            state.bufferFull = true;
        else if (word == QLatin1String("silent"))
            state.silent = true;
        else if (word != QLatin1String("none"))
            return std::nullopt;
    }
    return state;
}

// The three strings a ZPL printer answers to ~HS: <STX>fields<ETX><CR><LF> each.
QByteArray hostStatusAnswer(const HostState& s)
{
    const auto bit = [](bool b) { return b ? QByteArray("1") : QByteArray("0"); };
    QByteArray out;
    out += "\x02" "030," + bit(s.paperOut) + "," + bit(s.paused) + ",1218,000," + bit(s.bufferFull) + ",0,0,000,0,0,0" "\x03\r\n";
    out += "\x02" "001,0," + bit(s.headOpen) + "," + bit(s.ribbonOut) + ",0,2,6,0,00000000,1,000" "\x03\r\n";
    out += "\x02" "1234,0" "\x03\r\n";
    return out;
}

int usage(const char* why)
{
    std::fprintf(stderr, "brevindo-printer-sim: %s\n", why);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Options o;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--port") && hasValue)
            o.port = static_cast<quint16>(args.at(++i).toUInt());
        else if (a == QLatin1String("--host") && hasValue)
            o.host = args.at(++i);
        else if (a == QLatin1String("--out") && hasValue)
            o.out = args.at(++i);
        else if (a == QLatin1String("--mode") && hasValue)
            o.mode = args.at(++i);
        else if (a == QLatin1String("--close-after") && hasValue)
            o.closeAfter = args.at(++i).toLongLong();
        else if (a == QLatin1String("--status") && hasValue)
            o.status = args.at(++i);
        else if (a == QLatin1String("--status-file") && hasValue)
            o.statusFile = args.at(++i);
        else if (a == QLatin1String("--hs-silent"))
            o.hsSilent = true;
        else if (a == QLatin1String("--hs-delay") && hasValue)
            o.hsDelayMs = args.at(++i).toInt();
        else
            return usage(qPrintable(QStringLiteral("opção inválida: ") + a));
    }
    if (o.out.isEmpty())
        return usage("--out DIR é obrigatório");
    if (o.mode != QLatin1String("accept") && o.mode != QLatin1String("hang") && o.mode != QLatin1String("close-early")
        && o.mode != QLatin1String("refuse"))
        return usage("--mode deve ser accept, hang, close-early ou refuse");
    if (!parseFlags(o.status))
        return usage("--status aceita paper-out, paused, head-open, ribbon-out, buffer-full, silent ou none");
    QDir().mkpath(o.out);

    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
    }

    if (o.mode == QLatin1String("refuse")) {
        // A socket bound but never listening: the kernel answers every SYN with a reset.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(o.port);
        if (fd < 0 || ::inet_pton(AF_INET, qPrintable(o.host), &addr.sin_addr) != 1
            || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return usage("não foi possível reservar a porta");
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        std::printf("listening on %s:%u\n", qPrintable(o.host), static_cast<unsigned>(ntohs(addr.sin_port)));
        std::fflush(stdout);
        const int rc = app.exec();
        ::close(fd);
        return rc;
    }

    QTcpServer server;
    if (!server.listen(QHostAddress(o.host), o.port))
        return usage(qPrintable(QStringLiteral("não foi possível escutar: ") + server.errorString()));

    int jobCounter = 0;
    // The state at the moment of a query: the control file when it exists, else --status.
    const auto currentState = [&o]() -> HostState {
        HostState state = *parseFlags(o.status);
        if (!o.statusFile.isEmpty()) {
            QFile control(o.statusFile);
            if (control.open(QIODevice::ReadOnly)) {
                if (const auto fromFile = parseFlags(QString::fromUtf8(control.readAll())))
                    state = *fromFile;
                else
                    std::fprintf(stderr, "brevindo-printer-sim: arquivo de status inválido, mantendo --status\n");
            }
        }
        if (o.hsSilent)
            state.silent = true;
        return state;
    };
    const auto logQuery = [&o](const char* what) {
        QFile log(o.out + QStringLiteral("/status-queries.log"));
        if (log.open(QIODevice::Append)) {
            log.write(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + ' ' + what + '\n');
            log.close();
        }
    };
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            if (o.mode == QLatin1String("hang")) {
                // Keep it open and unread: the kernel buffers fill and the client stalls.
                socket->setReadBufferSize(1);
                socket->setParent(&server);
                continue;
            }
            if (o.mode == QLatin1String("close-early"))
                socket->setReadBufferSize(std::max<qint64>(1, o.closeAfter)); // the rest stays unread
            auto* data = new QByteArray;
            auto* scanned = new qsizetype(0);
            auto save = [&, data, scanned, socket] {
                // Only status queries (and blanks between them): not a print job.
                QByteArray rest = *data;
                rest.replace("~HS", "");
                if (!rest.trimmed().isEmpty()) {
                    const QString name = QStringLiteral("%1/job-%2.bin").arg(o.out).arg(++jobCounter, 4, 10, QLatin1Char('0'));
                    QFile f(name + QStringLiteral(".part"));
                    if (f.open(QIODevice::WriteOnly)) {
                        f.write(*data);
                        f.close();
                        // Appear atomically so watchers never see a half-written job.
                        QFile::rename(name + QStringLiteral(".part"), name);
                    }
                }
                delete data;
                delete scanned;
                socket->deleteLater();
            };
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, data, scanned, socket] {
                data->append(socket->readAll());
                // Answer every complete "~HS" not answered yet (a query may arrive in pieces).
                for (qsizetype at = data->indexOf("~HS", *scanned); at >= 0; at = data->indexOf("~HS", *scanned)) {
                    *scanned = at + 3;
                    const HostState state = currentState();
                    if (state.silent) {
                        logQuery("silent");
                        continue;
                    }
                    logQuery("answered");
                    const QByteArray answer = hostStatusAnswer(state);
                    if (o.hsDelayMs > 0)
                        QTimer::singleShot(o.hsDelayMs, socket, [socket, answer] { socket->write(answer); });
                    else
                        socket->write(answer);
                }
                if (o.mode == QLatin1String("close-early") && data->size() >= o.closeAfter) {
                    data->truncate(o.closeAfter);
                    // A reset, as a printer that gives up on a job sends: whatever the
                    // client sent beyond this point is lost.
                    const linger reset{1, 0};
                    ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    socket->abort();
                }
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, save);
        }
    });

    std::printf("listening on %s:%u\n", qPrintable(o.host), static_cast<unsigned>(server.serverPort()));
    std::fflush(stdout);
    return app.exec();
}
