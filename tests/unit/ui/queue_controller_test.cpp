// The printer queue page's logic, headless: a manual clock, a scripted connection test and
// the console lines the page prints.
#include "unit/ui/manual_clock.h"
#include "unit/ui/wait_until.h"

#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "ui/desktop_notifier.h"
#include "ui/printer_queue_controller.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace {

PrinterDevice networkPrinter(const QString& name, const QString& address)
{
    PrinterDevice p;
    p.name = name;
    p.address = address;
    p.type = PrinterType::network;
    p.model = QStringLiteral("ZD220");
    p.brand = QStringLiteral("Zebra");
    p.isThermal = true;
    return p;
}

class Gate : public QObject {
    Q_OBJECT
signals:
    void opened();
};

void pump()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// A connection test whose answers the test decides, resolved on the manual clock.
struct ScriptedTest {
    ManualClock& clock;
    // Answer to a reconnection attempt and to a 5-second check.
    bool attemptAnswer = false;
    bool checkAnswer = false;
    // How long (manual time) each answer takes; 0 answers at once.
    qint64 latencyMs = 0;
    bool throwOnCheck = false;
    int calls = 0;
    std::shared_ptr<QStringList> console;

    PrinterQueueController::ConnectionTest fn()
    {
        return [this](PrinterDevice) -> QCoro::Task<bool> {
            ++calls;
            const bool attempt = !console->isEmpty() && console->last().startsWith(QStringLiteral("Tentando reconectar"));
            const bool answer = attempt ? attemptAnswer : checkAnswer;
            // Later calls must not take this line for their own.
            console->append(QStringLiteral("(teste de conexão)"));
            if (!attempt && throwOnCheck)
                throw std::runtime_error("porta fechada");
            if (latencyMs > 0) {
                auto gate = std::make_shared<Gate>();
                clock.schedule(latencyMs, [gate] { emit gate->opened(); });
                co_await qCoro(gate.get(), &Gate::opened);
            }
            co_return answer;
        };
    }
};

struct Fixture {
    ManualClock clock;
    std::shared_ptr<QStringList> console = std::make_shared<QStringList>();
    ScriptedTest test{clock, false, false, 0, false, 0, console};
    std::unique_ptr<PrinterService> service;
    std::unique_ptr<PrinterQueueController> queue;

    explicit Fixture(std::optional<PrinterDevice> defaultPrinter, DesktopNotifier* notifier = nullptr)
    {
        SettingsStore::resetInstance();
        SettingsStore::instance().clear();
        service = std::make_unique<PrinterService>();
        if (defaultPrinter) {
            EXPECT_TRUE(service->setDefaultPrinter(*defaultPrinter));
        }
        queue = std::make_unique<PrinterQueueController>(*service, clock, test.fn(), notifier);
        queue->setConsole([c = console](const QString& line) { c->append(line); });
    }
    void advance(qint64 ms)
    {
        // One manual millisecond step at a time would be slow; a second at a time keeps
        // the order of due callbacks and lets coroutines resume in between.
        for (qint64 done = 0; done < ms;) {
            const qint64 step = std::min<qint64>(100, ms - done);
            clock.advance(step);
            pump();
            done += step;
        }
    }
    // Times (manual ms) at which each console line matching `prefix` was printed.
    int count(const QString& prefix) const
    {
        int n = 0;
        for (const QString& l : *console)
            n += l.startsWith(prefix) ? 1 : 0;
        return n;
    }
};

} // namespace

TEST(PrinterQueue, WithoutDefaultPrinterNothingIsTestedOrTimed)
{
    Fixture f(std::nullopt);
    f.queue->start();
    f.advance(60000);
    EXPECT_EQ(f.test.calls, 0);
    EXPECT_FALSE(f.queue->hasPrinter());
    EXPECT_FALSE(f.queue->connected());
    EXPECT_FALSE(f.queue->connecting());
    EXPECT_EQ(f.clock.pendingCount(), 0u);
    EXPECT_TRUE(f.console->contains("Nenhuma impressora padrão configurada - monitoramento não iniciado"));
}

TEST(PrinterQueue, ChecksEveryFiveSecondsAndShowsTheState)
{
    Fixture f(networkPrinter(QStringLiteral("Expedição"), QStringLiteral("10.0.0.5:9100")));
    f.test.checkAnswer = true;
    f.queue->start();
    EXPECT_TRUE(f.queue->hasPrinter());
    EXPECT_EQ(f.queue->printerName(), "Expedição");
    EXPECT_EQ(f.queue->printerType(), "network");
    pump();
    EXPECT_TRUE(f.queue->connected());
    EXPECT_FALSE(f.queue->connecting());
    EXPECT_EQ(f.test.calls, 1);
    EXPECT_TRUE(f.console->contains("Iniciando monitoramento de conexão para: Expedição"));
    EXPECT_TRUE(f.console->contains("Estado de conexão atualizado com segurança para: CONECTADO"));
    EXPECT_TRUE(f.console->contains("Monitoramento de conexão configurado com sucesso com proteções de ciclo de vida"));
    f.advance(4900);
    EXPECT_EQ(f.test.calls, 1);
    f.advance(100);
    EXPECT_EQ(f.test.calls, 2);
    f.advance(20000);
    EXPECT_EQ(f.test.calls, 6);
    // An unchanged state is not announced again.
    EXPECT_EQ(f.count(QStringLiteral("Estado de conexão atualizado")), 1);

    f.test.checkAnswer = false;
    f.advance(5000);
    EXPECT_FALSE(f.queue->connected());
    EXPECT_TRUE(f.console->contains("DIAGNÓSTICO: Impressora DESCONECTADA - UI atualizada corretamente"));
    EXPECT_TRUE(f.console->contains("Agendando tentativa de reconexão #1 em 2s"));

    // Gone: no more checks.
    f.queue->unmount();
    const int calls = f.test.calls;
    f.advance(30000);
    EXPECT_EQ(f.test.calls, calls);
}

// The whole series 2, 4, 8, 16, 32 s: the printer answers the 5-second checks but not the
// reconnection attempts, so nothing but the series moves the attempts.
TEST(PrinterQueue, ReconnectionSeriesDoublesUpToFiveAttempts)
{
    Fixture f(networkPrinter(QStringLiteral("Galpão"), QStringLiteral("10.0.0.6")));
    f.test.checkAnswer = false;
    f.queue->start();
    pump();
    f.test.checkAnswer = true;
    std::vector<qint64> fired;
    f.queue->setConsole([&](const QString& line) {
        f.console->append(line);
        if (line.startsWith(QStringLiteral("Executando tentativa de reconexão #")))
            fired.push_back(f.clock.nowMs());
    });
    f.advance(70000);
    EXPECT_EQ(fired, (std::vector<qint64>{2000, 6000, 14000, 30000, 62000}));
    for (const char* line : {"Agendando tentativa de reconexão #1 em 2s", "Agendando tentativa de reconexão #2 em 4s",
                             "Agendando tentativa de reconexão #3 em 8s", "Agendando tentativa de reconexão #4 em 16s",
                             "Agendando tentativa de reconexão #5 em 32s"})
        EXPECT_TRUE(f.console->contains(QString::fromUtf8(line))) << line;
    EXPECT_EQ(f.queue->reconnectionAttempts(), 5) << f.console->join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(f.queue->reconnectionPending());
    EXPECT_TRUE(f.queue->connected()) << "the successful checks show the printer connected";

    // The next failed check ends the series and starts counting again.
    f.test.checkAnswer = false;
    f.advance(5000);
    EXPECT_TRUE(f.console->contains("Máximo de tentativas de reconexão atingido (5)"));
    EXPECT_EQ(f.queue->reconnectionAttempts(), 0);
    EXPECT_FALSE(f.queue->connected());
    // The following failed check starts a new series at 2 s.
    f.advance(5000);
    EXPECT_TRUE(f.queue->reconnectionPending());
    EXPECT_EQ(f.count(QStringLiteral("Agendando tentativa de reconexão #1 em 2s")), 2);
}

// A printer that stays unreachable: the first two attempts fire 2 and 4 s after being
// scheduled; the third (8 s) is pushed back by every failed check and never fires.
TEST(PrinterQueue, FailedChecksKeepPushingBackTheLongerAttempts)
{
    Fixture f(networkPrinter(QStringLiteral("Doca"), QStringLiteral("10.0.0.7")));
    std::vector<qint64> fired;
    f.queue->setConsole([&](const QString& line) {
        f.console->append(line);
        if (line.startsWith(QStringLiteral("Executando tentativa de reconexão #")))
            fired.push_back(f.clock.nowMs());
    });
    f.queue->start();
    f.advance(60000);
    EXPECT_EQ(fired, (std::vector<qint64>{2000, 9000}));
    EXPECT_EQ(f.queue->reconnectionAttempts(), 2);
    EXPECT_TRUE(f.queue->reconnectionPending());
    EXPECT_GE(f.count(QStringLiteral("Agendando tentativa de reconexão #3 em 8s")), 9);

    // The printer comes back: the pending attempt succeeds when it finally fires? No — the
    // next successful check shows it connected and leaves the attempt pending; the attempt
    // then fires 8 s after the last failed check and resets the series.
    f.test.checkAnswer = true;
    f.test.attemptAnswer = true;
    f.advance(5000);
    EXPECT_TRUE(f.queue->connected());
    EXPECT_EQ(f.queue->reconnectionAttempts(), 2) << "a successful check leaves the count alone";
    f.advance(8000);
    EXPECT_TRUE(f.console->contains("Reconexão bem-sucedida!"));
    EXPECT_EQ(f.queue->reconnectionAttempts(), 0);
    EXPECT_FALSE(f.queue->reconnectionPending());
}

TEST(PrinterQueue, SlowAndFailingTestsCountAsDisconnected)
{
    struct Case {
        const char* what;
        qint64 latency;
        bool throws;
        const char* line;
        qint64 shownAfter;
    };
    const Case cases[] = {
        {"slower than 2 s", 2500, false, "TIMEOUT no teste de conexão", 2000},
        {"throws", 0, true, "ERRO no teste de conexão: porta fechada", 1000},
    };
    for (const Case& c : cases) {
        Fixture f(networkPrinter(QStringLiteral("Lenta"), QStringLiteral("10.0.0.8")));
        f.test.checkAnswer = true;
        f.test.attemptAnswer = true;
        f.test.latencyMs = c.latency;
        f.test.throwOnCheck = c.throws;
        f.queue->start();
        f.advance(c.shownAfter);
        EXPECT_FALSE(f.queue->connected()) << c.what;
        EXPECT_FALSE(f.queue->connecting()) << c.what;
        EXPECT_TRUE(f.console->contains(QString::fromUtf8(c.line))) << c.what;
        // The reconnection path allows 3 s: the same 2.5 s answer counts as connected there.
        f.advance(5000);
        const qsizetype back = f.console->indexOf(QStringLiteral("Reconexão bem-sucedida!"));
        ASSERT_GE(back, 0) << c.what;
        EXPECT_EQ(f.console->value(back + 1), "Estado de conexão atualizado com segurança para: CONECTADO") << c.what;
    }
}

TEST(PrinterQueue, NewDefaultPrinterShowsConnectedAtOnceThenConnecting)
{
    Fixture f(std::nullopt);
    f.test.checkAnswer = false;
    f.test.latencyMs = 1000;
    f.queue->start();
    ASSERT_TRUE(f.service->setDefaultPrinter(networkPrinter(QStringLiteral("Nova"), QStringLiteral("10.0.0.9"))));
    // The service's change signal reloads the page; the setup screen's close does too.
    pump();
    EXPECT_TRUE(f.queue->hasPrinter());
    EXPECT_EQ(f.queue->printerName(), "Nova");
    EXPECT_TRUE(f.queue->connected());
    EXPECT_FALSE(f.queue->connecting());
    EXPECT_TRUE(f.console->contains("Impressora padrão atualizada para: Nova"));
    EXPECT_EQ(f.test.calls, 0);
    f.advance(500);
    EXPECT_TRUE(f.queue->connecting()) << "about 500 ms later the first check of the new printer runs";
    EXPECT_EQ(f.test.calls, 1);
    f.advance(1000);
    EXPECT_FALSE(f.queue->connecting());
    EXPECT_FALSE(f.queue->connected());

    // Cleared default: the empty state, no more checks.
    ASSERT_TRUE(f.service->clearDefaultPrinter());
    pump();
    f.advance(500);
    EXPECT_FALSE(f.queue->hasPrinter());
    EXPECT_TRUE(f.console->contains("Nenhuma impressora padrão disponível após atualização"));
    const int calls = f.test.calls;
    f.advance(30000);
    EXPECT_EQ(f.test.calls, calls);
}

// ---- Desktop notifications on a private session bus with a recording service.

class RecordingNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList summaries;
    QStringList bodies;
    QStringList apps;
public slots:
    uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body, const QStringList&,
                const QVariantMap&, int)
    {
        apps << app;
        summaries << summary;
        bodies << body;
        return uint(summaries.size());
    }
};

struct PrivateBus {
    QProcess daemon;
    QString address;
    PrivateBus()
    {
        daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (daemon.waitForStarted(5000) && daemon.waitForReadyRead(5000))
            address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        daemon.terminate();
        if (!daemon.waitForFinished(3000))
            daemon.kill();
    }
};

TEST(PrinterQueue, DisconnectionAndReturnReachTheDesktop)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    QDBusConnection serviceSide = QDBusConnection::connectToBus(bus.address, QStringLiteral("notifications-service"));
    ASSERT_TRUE(serviceSide.isConnected());
    RecordingNotifications recorder;
    ASSERT_TRUE(serviceSide.registerService(QStringLiteral("org.freedesktop.Notifications")));
    ASSERT_TRUE(serviceSide.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &recorder, QDBusConnection::ExportAllSlots));
    QDBusConnection agentSide = QDBusConnection::connectToBus(bus.address, QStringLiteral("agent"));
    ASSERT_TRUE(agentSide.isConnected());
    DbusDesktopNotifier notifier(agentSide);

    {
        Fixture f(networkPrinter(QStringLiteral("Expedição"), QStringLiteral("10.0.0.5")), &notifier);
        f.test.checkAnswer = true;
        f.queue->start();
        pump();
        ASSERT_TRUE(f.queue->connected());
        f.test.checkAnswer = false;
        f.advance(5000); // check fails
        f.advance(5000); // still failing: nothing new for the desktop
        f.test.attemptAnswer = true;
        f.advance(4000); // the pending attempt succeeds
        ASSERT_TRUE(f.queue->connected());
        WAIT_EQ(recorder.summaries.size(), 2, 5000);
    }
    EXPECT_EQ(recorder.summaries, (QStringList{"Impressora desconectada", "Impressora reconectada"}));
    EXPECT_EQ(recorder.bodies.value(0), "Expedição não está respondendo. Tentando reconectar...");
    EXPECT_EQ(recorder.bodies.value(1), "Expedição voltou a responder.");
    EXPECT_EQ(recorder.apps.value(0), "Brevindo");

    // A printer that was never shown connected is not announced as lost.
    recorder.summaries.clear();
    {
        Fixture f(networkPrinter(QStringLiteral("Nunca"), QStringLiteral("10.0.0.6")), &notifier);
        f.queue->start();
        f.advance(10000);
        EXPECT_FALSE(f.queue->connected());
    }
    QTest::qWait(300);
    EXPECT_TRUE(recorder.summaries.isEmpty());

    QDBusConnection::disconnectFromBus(QStringLiteral("agent"));
    QDBusConnection::disconnectFromBus(QStringLiteral("notifications-service"));
}

#include "queue_controller_test.moc"
