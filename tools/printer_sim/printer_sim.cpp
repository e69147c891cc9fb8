// brevindo-printer-sim: listens like a raw-TCP label printer and records every job.
//
//   brevindo-printer-sim [--port 9100] [--host 127.0.0.1] --out DIR
//                        [--mode accept|hang|close-early|refuse] [--close-after BYTES]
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
// Prints "listening on HOST:PORT" once ready; SIGTERM/SIGINT stop it.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
};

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
        else
            return usage(qPrintable(QStringLiteral("opção inválida: ") + a));
    }
    if (o.out.isEmpty())
        return usage("--out DIR é obrigatório");
    if (o.mode != QLatin1String("accept") && o.mode != QLatin1String("hang") && o.mode != QLatin1String("close-early")
        && o.mode != QLatin1String("refuse"))
        return usage("--mode deve ser accept, hang, close-early ou refuse");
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
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            if (o.mode == QLatin1String("hang")) {
                // Keep it open and unread: the kernel buffers fill and the client stalls.
                socket->setReadBufferSize(1);
                socket->setParent(&server);
                continue;
            }
            auto* data = new QByteArray;
            auto save = [&, data, socket] {
                if (!data->isEmpty()) {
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
                socket->deleteLater();
            };
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, data, socket] {
                data->append(socket->readAll());
                if (o.mode == QLatin1String("close-early") && data->size() >= o.closeAfter) {
                    data->truncate(o.closeAfter);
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
