// The Advanced settings screen: its controller headless (the log export unzipped with the
// system's unzip and compared byte for byte, clearing all data followed by a fresh start of
// the application core, the automatic-installation switch on a manual clock), and the real
// screen driven by clicks (server stop and start with a conversion in flight, the log export
// through the save dialog, the confirmations), with screenshots of each state.
#include "unit/ui/manual_clock.h"
#include "unit/ui/screen_support.h"
#include "unit/ui/wait_until.h"

#include "app/app_core.h"
#include "app/background_service.h"
#include "cluster/cluster_node.h"
#include "devices/device_manager.h"
#include "devices/plugin_host.h"
#include "http/http_api_server.h"
#include "integration/printing/printer_simulator.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "logging/event_logger.h"
#include "logging/log_flush.h"
#include "logging/resource_logger.h"
#include "printers/printer_device.h"
#include "printers/printer_service.h"
#include "settings/access_password.h"
#include "settings/settings_store.h"
#include "support/http_client.h"
#include "support/test_util.h"
#include "ui/advanced_settings_controller.h"
#include "ui/app_context.h"
#include "ui/home_controller.h"
#include "ui/route_label.h"
#include "updates/auto_updater.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

namespace {

namespace ap = access_password;

// Holds one notice signal's arguments: the text, a kind such as "success" or "warning", and how
// long it shows, in milliseconds.
struct Notice {
    QString text;
    QString kind;
    int durationMs;
};

// Reads each spy row as text, kind and duration, in that argument order. Every row must carry the
// three arguments.
QList<Notice> notices(const QSignalSpy& spy)
{
    QList<Notice> out;
    for (const QList<QVariant>& args : spy)
        out.append({args.at(0).toString(), args.at(1).toString(), args.at(2).toInt()});
    return out;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    // The marker never equals real file bytes, so a missing file fails a byte comparison instead
    // of matching empty content.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    // Parent folders are created first so files can be written into sub-folders that do not exist
    // yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

// What the system's unzip finds in an archive: entry names, and per entry its bytes and
// the listing line (permissions, method).
struct Unzipped {
    QStringList names;
    QMap<QString, QByteArray> bytes;
    QMap<QString, QString> listing;
};

// Returns an empty string on success, otherwise a message naming the program and its exit code and
// error output. Standard output is copied before the exit check, so it is set even when the run
// fails. On a 30 s time-out, out is left untouched.
QString run(const QString& program, const QStringList& args, QByteArray* out = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(30000))
        return QStringLiteral("%1 did not finish").arg(program);
    if (out)
        *out = p.readAllStandardOutput();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("%1 failed (%2): %3").arg(program).arg(p.exitCode()).arg(QString::fromLocal8Bit(p.readAllStandardError()));
    return {};
}

// Makes three kinds of pass. `unzip -Z1` lists entry names one per line, zipinfo gives the long
// listing, and `unzip -p` prints each entry's bytes. Names are sorted so they compare with a
// sorted expected list.
Unzipped unzip(const QString& zip)
{
    Unzipped u;
    QByteArray out;
    QString failure = run(QStringLiteral("unzip"), {QStringLiteral("-Z1"), zip}, &out);
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    u.names = QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    u.names.sort();
    failure = run(QStringLiteral("zipinfo"), {zip}, &out);
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    const QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'));
    for (const QString& name : std::as_const(u.names)) {
        QByteArray bytes;
        failure = run(QStringLiteral("unzip"), {QStringLiteral("-p"), zip, name}, &bytes);
        EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
        u.bytes[name] = bytes;
        // A listing line belongs to an entry when it ends in a space and the entry's name. If
        // several lines match, the last one wins.
        for (const QString& line : lines)
            if (line.endsWith(QLatin1Char(' ') + name))
                u.listing[name] = line;
    }
    return u;
}

// Today's four daily logs with a few lines each, flushed.
QStringList writeTodaysLogs()
{
    // Each logger opens today's file. Only the resource logger's start returns a result, which is
    // checked.
    AppLogger::initFileLogging();
    ErrorLogger::initFileLogging();
    EventLogger::initFileLogging();
    EXPECT_TRUE(ResourceLogger::initFileLogging());
    AppLogger::i(QStringLiteral("Linha do aplicativo: impressão de etiqueta"), QStringLiteral("main"));
    AppLogger::e(QStringLiteral("Falha de teste"), QStringLiteral("erro x"), QStringLiteral("main"));
    EventLogger::endpoint(QStringLiteral("1-2"), QStringLiteral("GET"), 3, 200, QStringLiteral("/health"));
    ResourceLogger::logLine(ResourceLogger::formatLine(QStringLiteral("root"), 50LL * 1048576));
    // Flushes so that the lines are on disk before callers read or zip the files.
    logflush::flushAll();
    // The order is app, error, event, resource. Tests later index logs[0] as the app log and
    // logs[1] as the error log.
    return {AppLogger::currentFilePath(), ErrorLogger::currentFilePath(), EventLogger::currentFilePath(), ResourceLogger::currentFilePath()};
}

void resetLoggers()
{
    AppLogger::resetForTests();
    ErrorLogger::resetForTests();
    EventLogger::resetForTests();
    ResourceLogger::resetForTests();
}

// The suggested name is logs_ followed by a date and time with dashes instead of colons and three
// fractional digits, optionally three more, then .zip.
const QRegularExpression kSuggestedName(QStringLiteral(R"(^logs_\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}(\d{3})?\.zip$)"));

class AdvancedControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test works in two temporary folders of its own, and a failed setup stops before any
        // environment is changed.
        ASSERT_TRUE(appData.isValid() && tmp.isValid());
        // Each test its own support folder and temporary directory.
        savedAppData = qgetenv("APPDATA");
        savedTmp = qgetenv("TMPDIR");
        // APPDATA and TMPDIR point into the test's folders, so QDir::tempPath and the support
        // folder land there. The saved values are put back in TearDown.
        qputenv("APPDATA", appData.path().toUtf8());
        qputenv("TMPDIR", tmp.path().toUtf8());
        // Loggers and singletons are reset after the environment changes so they pick up the new
        // folders.
        resetLoggers();
        SettingsStore::resetInstance();
        PrinterService::resetInstance();
        updater = std::make_unique<AutoUpdater>();
        // The controller gets no parent, the test's updater and the manual clock, so its
        // automatic-installation polling runs only on clock.advance.
        controller = std::make_unique<AdvancedSettingsController>(nullptr, *updater, clock);
        // The stub records every folder the controller asks to show. It returns openFailure:
        // nullopt for success, or a text the controller treats as the error.
        controller->setFolderOpener([this](const QString& folder) -> std::optional<QString> {
            openedFolders << folder;
            return openFailure;
        });
        // The spy exists before begin() so that no notice is missed.
        spy = std::make_unique<QSignalSpy>(controller.get(), &AdvancedSettingsController::notice);
        controller->begin();
    }
    void TearDown() override
    {
        // The controller is destroyed before the updater it holds a reference to. Pool work
        // finishes before the singletons are reset, and the environment is restored last.
        controller.reset();
        updater.reset();
        QThreadPool::globalInstance()->waitForDone();
        resetLoggers();
        PrinterService::resetInstance();
        SettingsStore::resetInstance();
        qputenv("APPDATA", savedAppData);
        qputenv("TMPDIR", savedTmp);
    }

    // Runs the export, answering the save dialog with `destination` (empty: cancelled).
    // Returns the suggested name the dialog was opened with (empty when it was not opened).
    QString exportLogs(const QString& destination)
    {
        // The slot records the suggested name and start folder, then answers 10 ms later on the
        // controller's thread, as a dialog would. QCoro::waitFor runs the event loop, so that
        // timer fires while _downloadLogs awaits. An empty destination becomes an empty URL, which
        // means cancelled.
        QString suggested;
        QMetaObject::Connection c = QObject::connect(controller.get(), &AdvancedSettingsController::logsDestinationRequested, controller.get(),
                                                     [&](const QString& name, const QUrl& folder) {
                                                         suggested = name;
                                                         requestedFolder = folder;
                                                         // Answered later, as a dialog would.
                                                         QTimer::singleShot(10, controller.get(), [this, destination] {
                                                             controller->chooseLogsDestination(
                                                                 destination.isEmpty() ? QUrl() : QUrl::fromLocalFile(destination));
                                                         });
                                                     });
        QCoro::waitFor(controller->_downloadLogs());
        // Disconnecting keeps a later export in the same test from being answered twice.
        QObject::disconnect(c);
        return suggested;
    }
    QString errorLog() const
    {
        // The error logger is flushed so that lines still buffered are in the file that is read.
        ErrorLogger::flush();
        return QString::fromUtf8(readAll(ErrorLogger::currentFilePath()));
    }

    QTemporaryDir appData;
    QTemporaryDir tmp;
    QByteArray savedAppData;
    QByteArray savedTmp;
    ManualClock clock;
    std::unique_ptr<AutoUpdater> updater;
    std::unique_ptr<AdvancedSettingsController> controller;
    std::unique_ptr<QSignalSpy> spy;
    QStringList openedFolders;
    std::optional<QString> openFailure;
    // The folder the save dialog was asked to start in.
    QUrl requestedFolder;
};

} // namespace

TEST_F(AdvancedControllerTest, LogExportHoldsEachLogFileByteForByte)
{
    // Each daily log must lie directly in the logs folder, since only that folder's own files are
    // exported.
    const QStringList logs = writeTodaysLogs();
    const QString logsDir = AppLogger::getLogsDirectory();
    for (const QString& log : logs)
        ASSERT_EQ(QFileInfo(log).absolutePath(), QFileInfo(logsDir).absoluteFilePath()) << log.toStdString();
    // Only the folder's own files ending in .log (any case) go in.
    writeFile(logsDir + QStringLiteral("/notas.txt"), "não é log");
    // Of these four files, ANTIGO.LOG (the .log ending in any case) and the empty vazio.log are
    // expected in the zip. The .txt file and the file in a sub-folder are not.
    writeFile(logsDir + QStringLiteral("/ANTIGO.LOG"), "linha antiga\n");
    writeFile(logsDir + QStringLiteral("/arquivo/brevindo_2020-01-01.log"), "em subpasta\n");
    writeFile(logsDir + QStringLiteral("/vazio.log"), "");

    // The operator types a name without the extension.
    const QString chosen = tmp.path() + QStringLiteral("/exportados/suporte");
    // The operator's name has no extension. The controller saves chosen + ".zip", which is what
    // the checks below expect.
    QDir().mkpath(QFileInfo(chosen).absolutePath());
    const QString suggested = exportLogs(chosen);
    EXPECT_TRUE(kSuggestedName.match(suggested).hasMatch()) << suggested.toStdString();
    // The dialog starts in the logs folder.
    EXPECT_EQ(requestedFolder, QUrl::fromLocalFile(logsDir));

    const QString saved = chosen + QStringLiteral(".zip");
    ASSERT_TRUE(QFileInfo::exists(saved));
    QStringList expected = {QStringLiteral("ANTIGO.LOG"), QStringLiteral("vazio.log")};
    for (const QString& log : logs)
        expected << QFileInfo(log).fileName();
    expected.sort();
    // The zip is read with the system's own tools, so the archive must be a standard zip.
    const Unzipped zip = unzip(saved);
    ASSERT_EQ(zip.names, expected);
    for (const QString& name : std::as_const(expected)) {
        EXPECT_EQ(zip.bytes.value(name), readAll(logsDir + QLatin1Char('/') + name)) << name.toStdString();
        // Every entry, the empty one included, is stored with read-write permission for the owner
        // and read-only for the others.
        EXPECT_TRUE(zip.listing.value(name).startsWith(QStringLiteral("-rw-r--r--"))) << zip.listing.value(name).toStdString();
    }
    for (const QString& log : logs) {
        // The four daily logs are not empty and are stored compressed. The empty file is left out
        // of this check.
        EXPECT_FALSE(zip.bytes.value(QFileInfo(log).fileName()).isEmpty()) << log.toStdString();
        // zipinfo names deflated entries defN, defX, defF or defS after the level used.
        EXPECT_TRUE(zip.listing.value(QFileInfo(log).fileName()).contains(QStringLiteral(" def"))) << zip.listing.value(QFileInfo(log).fileName()).toStdString();
    }

    // After a successful export, the folder holding the zip is shown exactly once.
    EXPECT_EQ(openedFolders, QStringList{QFileInfo(saved).absolutePath()});
    const QList<Notice> n = notices(*spy);
    ASSERT_EQ(n.size(), 1);
    EXPECT_EQ(n[0].text, QStringLiteral("Logs salvos em: ") + saved);
    EXPECT_EQ(n[0].kind, "success");
}

TEST_F(AdvancedControllerTest, CancelledDialogKeepsTheZipInTheLogsFolderAndALaterExportSkipsIt)
{
    const QStringList logs = writeTodaysLogs();
    const QString logsDir = AppLogger::getLogsDirectory();
    // A cancelled dialog does not drop the export: the zip stays in the logs folder under the
    // suggested name.
    const QString suggested = exportLogs(QString());
    ASSERT_FALSE(suggested.isEmpty());
    const QString saved = logsDir + QLatin1Char('/') + suggested;
    ASSERT_TRUE(QFileInfo::exists(saved));
    // The daily logs are the folder's only .log files here, so the zip holds exactly four entries.
    EXPECT_EQ(unzip(saved).names.size(), 4);
    EXPECT_EQ(openedFolders, QStringList{QFileInfo(saved).absolutePath()});
    EXPECT_EQ(notices(*spy).value(0).text, QStringLiteral("Logs salvos em: ") + saved);

    // The screen went away with its dialog open: the export still lands in the logs folder,
    // silently.
    QTest::qWait(5);
    // The 5 ms wait before this makes the second export's timestamped name differ from the first,
    // so the first zip is not overwritten.
    spy->clear();
    // Here the screen ends as soon as the dialog is requested. The export still writes its zip
    // into the logs folder, with no notice.
    QObject::connect(controller.get(), &AdvancedSettingsController::logsDestinationRequested, controller.get(),
                     [this] { QTimer::singleShot(0, controller.get(), [this] { controller->end(); }); });
    QCoro::waitFor(controller->_downloadLogs());
    EXPECT_EQ(spy->count(), 0);
    const QStringList zips = QDir(logsDir).entryList({QStringLiteral("*.zip")}, QDir::Files);
    // Two zips, each with only the four logs: the first zip, not being a .log file, was not packed
    // into the second.
    ASSERT_EQ(zips.size(), 2) << zips.join(QLatin1Char(' ')).toStdString();
    for (const QString& z : zips)
        EXPECT_EQ(unzip(logsDir + QLatin1Char('/') + z).names.size(), 4) << "an earlier export is not a log";
}

TEST_F(AdvancedControllerTest, LogExportFailuresAreToldAndRecorded)
{
    // No log files: nothing is asked, nothing written.
    const QString logsDir = AppLogger::getLogsDirectory();
    // In a fresh support folder with reset loggers, no log files exist yet, so the dialog is never
    // requested.
    QSignalSpy requested(controller.get(), &AdvancedSettingsController::logsDestinationRequested);
    QCoro::waitFor(controller->_downloadLogs());
    EXPECT_EQ(requested.count(), 0);
    // No zip is written when there is nothing to export.
    EXPECT_TRUE(QDir(logsDir).entryList(QDir::Files).isEmpty());
    ASSERT_EQ(notices(*spy).size(), 1);
    EXPECT_EQ(notices(*spy)[0].text, "Nenhum arquivo de log encontrado.");
    EXPECT_EQ(notices(*spy)[0].kind, "warning");

    // The folder cannot be shown: said, recorded, and the export still succeeds.
    writeTodaysLogs();
    // The stub now returns an error text, so showing the folder fails after the zip has been
    // written.
    spy->clear();
    openFailure = QStringLiteral("sem gerenciador de arquivos");
    exportLogs(tmp.path() + QStringLiteral("/a.zip"));
    // The folder warning is emitted before the success notice, and both arrive. The export itself
    // still counts as done.
    ASSERT_EQ(notices(*spy).size(), 2);
    EXPECT_EQ(notices(*spy)[0].text, "Não foi possível abrir a pasta: sem gerenciador de arquivos");
    EXPECT_EQ(notices(*spy)[0].kind, "warning");
    EXPECT_EQ(notices(*spy)[1].kind, "success");
    EXPECT_TRUE(QFileInfo::exists(tmp.path() + QStringLiteral("/a.zip")));
    // The failure is also written to the error log, under the log_export tag.
    EXPECT_TRUE(errorLog().contains(QStringLiteral("[ERROR][log_export] Erro ao abrir pasta :: sem gerenciador de arquivos")));

    // A destination that cannot be written: an error, no success, nothing half-written.
    spy->clear();
    openedFolders.clear();
    // The parent folder does not exist and exportLogs does not create it, so writing fails.
    const QString nowhere = tmp.path() + QStringLiteral("/nao-existe/logs.zip");
    exportLogs(nowhere);
    ASSERT_EQ(notices(*spy).size(), 1);
    EXPECT_TRUE(notices(*spy)[0].text.startsWith(QStringLiteral("Erro ao baixar logs: "))) << notices(*spy)[0].text.toStdString();
    EXPECT_EQ(notices(*spy)[0].kind, "error");
    // A failed write leaves no file behind and does not show any folder.
    EXPECT_FALSE(QFileInfo::exists(nowhere));
    EXPECT_TRUE(openedFolders.isEmpty());
    EXPECT_TRUE(errorLog().contains(QStringLiteral("[ERROR][log_export] Erro ao baixar logs :: ")));
}

// Clearing all data keeps the security keys, empties the in-memory printer and updater state, and
// deletes logs and temporary leftovers. A fresh core must then start on the same folder.
TEST_F(AdvancedControllerTest, ClearAllDataKeepsOnlySecurityKeysAndLeavesAProgramThatStartsCleanly)
{
    SettingsStore& store = SettingsStore::instance();
    // The store is seeded with the password hash, the cluster secret and three ordinary settings
    // that must go.
    ASSERT_TRUE(ap::save(store, QStringLiteral("senha-de-acesso-123"), 1000));
    ASSERT_TRUE(store.setString(QStringLiteral("cluster_secret"), QStringLiteral("segredo")));
    ASSERT_TRUE(store.setBool(QStringLiteral("auto_install_updates"), false));
    ASSERT_TRUE(store.setString(QStringLiteral("skip_version"), QStringLiteral("9.9.9")));
    ASSERT_TRUE(store.setInt(QStringLiteral("api_max_connections"), 50));
    PrinterService& printers = PrinterService::instance();
    PrinterDevice printer;
    printer.name = QStringLiteral("Expedição");
    printer.address = QStringLiteral("127.0.0.1:9100");
    printer.type = PrinterType::network;
    ASSERT_TRUE(printers.savePrinter(printer));
    ASSERT_TRUE(printers.setDefaultPrinter(printer));
    QStringList peersTold;
    // Clearing local printers must not notify cluster peers, and the recorder shows that none
    // were.
    PrinterService::setPeerRemovalNotifier([&](const QString& address) { peersTold << address; });
    // The updater reads the stored setting (auto-install off) and begin() refreshes the controller
    // from it.
    updater->initialize();
    controller->begin();
    ASSERT_FALSE(controller->autoInstall());

    // A downloaded update, leftovers of earlier updaters, and logs (one in a sub-folder).
    const QString downloaded = tmp.path() + QStringLiteral("/baixado/brevindo_update.deb");
    // A downloaded update package whose path is in the store is deleted by the clear, along with
    // the updater leftovers named below. The unrelated temporary file stays.
    writeFile(downloaded, "pacote");
    ASSERT_TRUE(store.setString(QStringLiteral("downloaded_update_path"), downloaded));
    writeFile(QDir::tempPath() + QStringLiteral("/brevindo_update.exe"), "x");
    writeFile(QDir::tempPath() + QStringLiteral("/brevindo_update.zip"), "x");
    writeFile(QDir::tempPath() + QStringLiteral("/outro_arquivo.txt"), "fica");
    const QStringList logs = writeTodaysLogs();
    const QString logsDir = AppLogger::getLogsDirectory();
    // A sub-folder of the logs folder, which the clear must remove as well.
    writeFile(logsDir + QStringLiteral("/antigos/brevindo_2020-01-01.log"), "velho");
    QSignalSpy cleared(controller.get(), &AdvancedSettingsController::dataCleared);

    // QCoro::waitFor runs the event loop until the asynchronous clear finishes.
    QCoro::waitFor(controller->_clearAppData());

    QStringList keys = store.keys();
    keys.sort();
    // The password, the cluster secret and the update floor (newest version installed) stay.
    EXPECT_EQ(keys, (QStringList{ap::settingKey, QStringLiteral("cluster_secret"), QStringLiteral("newest_installed_version")}));
    // The test never writes newest_installed_version, yet it is expected among the kept keys.
    EXPECT_FALSE(QFileInfo::exists(downloaded));
    EXPECT_FALSE(QFileInfo::exists(QDir::tempPath() + QStringLiteral("/brevindo_update.exe")));
    EXPECT_FALSE(QFileInfo::exists(QDir::tempPath() + QStringLiteral("/brevindo_update.zip")));
    EXPECT_TRUE(QFileInfo::exists(QDir::tempPath() + QStringLiteral("/outro_arquivo.txt")));
    // Every earlier entry of the logs folder is gone; what is there now are fresh daily
    // files of lines written since.
    EXPECT_TRUE(QDir(logsDir).exists());
    // The logs folder is kept but emptied. Any file in it now holds only lines written after the
    // clear, so none of the earlier lines may appear.
    EXPECT_FALSE(QFileInfo::exists(logsDir + QStringLiteral("/antigos")));
    for (const QString& name : QDir(logsDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        const QByteArray bytes = readAll(logsDir + QLatin1Char('/') + name);
        EXPECT_FALSE(bytes.contains("Linha do aplicativo") || bytes.contains("Falha de teste") || bytes.contains("status=200"))
            << name.toStdString();
    }
    // What the running program holds follows the emptied store, and the peers keep their printers.
    EXPECT_FALSE(printers.defaultPrinter().has_value());
    // The running printer service and updater follow the emptied store. Auto-install returns to on
    // and no version is skipped.
    EXPECT_TRUE(printers.getAllSavedPrinters().isEmpty());
    EXPECT_TRUE(peersTold.isEmpty()) << peersTold.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(updater->autoInstall());
    EXPECT_FALSE(updater->skippedVersion().has_value());
    EXPECT_TRUE(controller->autoInstall());
    ASSERT_EQ(notices(*spy).size(), 1);
    EXPECT_EQ(notices(*spy)[0].text, "Dados e cache limpos com sucesso");
    EXPECT_EQ(notices(*spy)[0].kind, "success");
    // The success notice is shown for 3000 ms, and dataCleared is emitted once.
    EXPECT_EQ(notices(*spy)[0].durationMs, 3000);
    EXPECT_EQ(cleared.count(), 1);

    // The logs go on in fresh files.
    AppLogger::e(QStringLiteral("depois da limpeza"), std::nullopt, QStringLiteral("main"));
    // Logging goes on at the same paths: the error entry appears in both the app log (logs[0]) and
    // the error log (logs[1]).
    logflush::flushAll();
    EXPECT_TRUE(readAll(logs[0]).contains("depois da limpeza"));
    EXPECT_FALSE(readAll(logs[0]).contains("Linha do aplicativo"));
    EXPECT_TRUE(readAll(logs[1]).contains("depois da limpeza"));

    // A fresh application core on the same folder comes up: store, printers, cluster, and
    // a home screen server that answers.
    PrinterService::setPeerRemovalNotifier({});
    // The notifier is cleared and the controller and singletons are torn down, so AppCore builds
    // everything fresh on the same support folder.
    controller.reset();
    PrinterService::resetInstance();
    SettingsStore::resetInstance();
    ClusterNode::resetInstance();
    {
        // The resource monitor, process hooks and device plugin are left out. This start needs
        // only the store, printers, cluster and updater.
        AppCore::Options options;
        options.resourceMonitor = false;
        options.processHooks = false;
        options.devicePlugin = false;
        AppCore core(options);
        core.init();
        core.initUpdater();
        EXPECT_TRUE(SettingsStore::instance().isOpen());
        EXPECT_FALSE(core.printers().defaultPrinter().has_value());
        EXPECT_TRUE(core.printers().getAllSavedPrinters().isEmpty());
        HomeController home;
        // A start port of its own, apart from the screen tests' ports.
        home.setStartPort(42700);
        QCoro::waitFor(home._startApiServer());
        ASSERT_TRUE(home.serverRunning());
        // The server runs on this thread, so the client pumps the event loop while it waits for
        // the answer.
        const testutil::HttpResult health = testutil::httpRequestPumping(QStringLiteral("127.0.0.1"), quint16(home.port()), "GET", "/health");
        EXPECT_EQ(health.status, 200) << health.raw.left(200).toStdString();
        QCoro::waitFor(home._stopApiServer());
        logflush::flushAll();
        // The fresh core logs into the same, emptied folder, and its app log has content.
        EXPECT_TRUE(QFileInfo(AppLogger::currentFilePath()).absolutePath() == QFileInfo(logsDir).absoluteFilePath());
        EXPECT_GT(QFileInfo(AppLogger::currentFilePath()).size(), 0);
    }
    // Singletons the core may have created are reset so later tests start without them.
    PrinterService::resetInstance();
    DeviceManager::resetInstance();
    PluginHost::resetInstance();
    ClusterNode::resetInstance();
}

TEST_F(AdvancedControllerTest, ClearingWithNothingToRemoveStillSucceeds)
{
    // Without even a logs folder, the clear still reports success and emits dataCleared.
    ASSERT_TRUE(QDir(AppLogger::getLogsDirectory()).removeRecursively());
    QSignalSpy cleared(controller.get(), &AdvancedSettingsController::dataCleared);
    QCoro::waitFor(controller->_clearAppData());
    ASSERT_EQ(notices(*spy).size(), 1);
    EXPECT_EQ(notices(*spy)[0].text, "Dados e cache limpos com sucesso");
    EXPECT_EQ(cleared.count(), 1);

    // After the screen went away the work still happens, without a word.
    spy->clear();
    // After end() the clear still removes stored settings. It emits no notice and no further
    // dataCleared, so the count stays at 1.
    SettingsStore::instance().setString(QStringLiteral("skip_version"), QStringLiteral("2.0.0"));
    controller->end();
    QCoro::waitFor(controller->_clearAppData());
    EXPECT_EQ(spy->count(), 0);
    EXPECT_EQ(cleared.count(), 1);
    EXPECT_FALSE(SettingsStore::instance().contains(QStringLiteral("skip_version")));
}

TEST_F(AdvancedControllerTest, AutoInstallSwitchFollowsTheUpdaterWithinAPollAndSetsIt)
{
    EXPECT_TRUE(controller->autoInstall());
    QSignalSpy changed(controller.get(), &AdvancedSettingsController::autoInstallChanged);
    // Changed elsewhere: the switch follows at the next reading, 100 ms on.
    updater->setAutoInstall(false);
    // The controller reads the updater on the manual clock every autoInstallPollMs. One
    // millisecond before the next reading, the switch still shows the old value.
    clock.advance(AdvancedSettingsController::autoInstallPollMs - 1);
    EXPECT_TRUE(controller->autoInstall());
    clock.advance(1);
    EXPECT_FALSE(controller->autoInstall());
    // One change signal for the one change that was seen.
    EXPECT_EQ(changed.count(), 1);

    // Switched on the screen: the updater and the store take it at once.
    controller->setAutoInstall(true);
    // A switch set on the screen reaches the updater and the store at once, without waiting for a
    // poll.
    EXPECT_TRUE(updater->autoInstall());
    EXPECT_EQ(SettingsStore::instance().getBool(QStringLiteral("auto_install_updates")), true);
    controller->setAutoInstall(false);
    EXPECT_EQ(SettingsStore::instance().getBool(QStringLiteral("auto_install_updates")), false);
    const QList<Notice> n = notices(*spy);
    ASSERT_EQ(n.size(), 2);
    EXPECT_EQ(n[0].text, "Instalação automática ativada");
    EXPECT_EQ(n[1].text, "Instalação automática desativada");
    // The notice for turning it off lasts 2000 ms.
    EXPECT_EQ(n[1].durationMs, 2000);

    // Gone: no more readings.
    controller->end();
    // end() stops the polling, so no timer is left pending on the manual clock.
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST_F(AdvancedControllerTest, ClearDefaultPrinterAndCheckWithoutAnUpdateServer)
{
    PrinterDevice printer;
    printer.name = QStringLiteral("Balcão");
    printer.address = QStringLiteral("127.0.0.1:9100");
    printer.type = PrinterType::network;
    ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(printer));
    // Clearing the default printer empties both the service and the stored key.
    controller->clearDefaultPrinter();
    EXPECT_FALSE(PrinterService::instance().defaultPrinter().has_value());
    EXPECT_FALSE(SettingsStore::instance().contains(QStringLiteral("default_printer")));
    ASSERT_EQ(notices(*spy).size(), 1);
    EXPECT_EQ(notices(*spy)[0].text, "Impressora padrão removida com sucesso");
    EXPECT_EQ(notices(*spy)[0].kind, "success");

    // No update server configured: that is said, not "already the latest".
    spy->clear();
    // Without a configured update server, the check reports an error notice and the checking flag
    // is off afterwards.
    QCoro::waitFor(controller->_checkForUpdates());
    ASSERT_EQ(notices(*spy).size(), 1);
    EXPECT_EQ(notices(*spy)[0].text, "Erro ao verificar atualizações: nenhum servidor de atualizações configurado");
    EXPECT_EQ(notices(*spy)[0].durationMs, 3000);
    EXPECT_FALSE(controller->checkingUpdates());
}

// ---- The real screen ------------------------------------------------------------------

namespace {

constexpr int kIterations = 1000;
// The windowed program's in-process server.
constexpr int kWebPort = 9999;
// The password openAdvanced saves and types to pass the gate.
const QString kPassword = QStringLiteral("abcdefg1234567890123456");

// The members are declared so that the context, which holds pointers to home and routes, is
// destroyed before them. opened records the folders the screen asks to show.
struct Frame {
    HomeController home;
    ResourceRouteObserver routes;
    std::unique_ptr<AppContext> context;
    screens::Window w;
    QStringList opened;
    explicit Frame(int port)
    {
        home.setStartPort(port);
        context = std::make_unique<AppContext>(&home, &routes);
        // The stub reports success and records the folder, so no real file manager is started.
        context->advanced()->setFolderOpener([this](const QString& folder) -> std::optional<QString> {
            opened << folder;
            return std::nullopt;
        });
        w = screens::open(context.get());
    }
    ~Frame() { QCoro::waitFor(home._stopApiServer()); }
};

void expectCleanAtBothSizes(QQuickWindow* win, const QString& name)
{
    const QStringList faults = screens::checkAtBothSizes(win, name);
    EXPECT_TRUE(faults.isEmpty()) << name.toStdString() << ":\n" << faults.join(QLatin1Char('\n')).toStdString();
    // The window is put back at desktop size so the next step sees the usual layout.
    screens::resize(win, screens::kDesktop);
}

// Through the gear and the password to the advanced settings.
void openAdvanced(Frame& f)
{
    // Saving the hash first makes the gate open as "locked". The password is then typed and
    // submitted with Return, and hashing may take up to 20 s.
    QQuickWindow* win = f.w.window;
    ASSERT_TRUE(ap::save(SettingsStore::instance(), kPassword, kIterations));
    WAIT_UNTIL(f.home.serverRunning(), 15000);
    ASSERT_TRUE(screens::click(win, QStringLiteral("settingsButton")));
    screens::settle(600);
    ASSERT_TRUE(screens::click(win, QStringLiteral("passwordField")));
    for (const QChar c : kPassword)
        QTest::keyClick(win, c.toLatin1());
    QTest::keyClick(win, Qt::Key_Return);
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("AdvancedSettingsPage")) != nullptr, 20000);
    screens::settle(300);
}

QString snackText(QQuickWindow* win)
{
    // current is the text the snack bar host is showing now. Snacks still queued are not seen
    // here.
    return screens::item(win, QStringLiteral("snackBarHost"))->property("current").toString();
}
QString snackKind(QQuickWindow* win)
{
    return screens::item(win, QStringLiteral("snackBarHost"))->property("currentTone").toString();
}
// The last snack bar asked for (text and kind), whether shown yet or queued behind others.
QString lastSnack(const QSignalSpy& spy)
{
    // An empty kind yields "text | ", as in the auto-install check.
    return spy.isEmpty() ? QString() : spy.last().at(0).toString() + QStringLiteral(" | ") + spy.last().at(1).toString();
}

// Scrolls the advanced page so the item is in view; false when there is no such item.
bool scrollIntoView(QQuickWindow* win, const QString& name)
{
    // Maps the item's origin into the flickable. The new contentY = current + offset − height/3
    // puts the item a third of the way down, clamped to [0, contentHeight − height]. For example,
    // with a 600 px view at contentY 0, an item at 900 and 1000 px of content: 900 − 200 = 700,
    // clamped to 400.
    QQuickItem* target = screens::visibleItem(win, name);
    QQuickItem* flick = screens::visibleItem(win, QStringLiteral("advancedScroll"));
    if (!target || !flick)
        return false;
    const QPointF inFlick = target->mapToItem(flick, QPointF(0, 0));
    const qreal maxY = std::max<qreal>(0, flick->property("contentHeight").toReal() - flick->height());
    const qreal y = flick->property("contentY").toReal() + inFlick.y() - flick->height() / 3;
    flick->setProperty("contentY", std::clamp<qreal>(y, 0, maxY));
    screens::settle(100);
    return true;
}

// Scrolls the advanced page so the item is in view, then clicks it.
bool clickInView(QQuickWindow* win, const QString& name)
{
    // Clicks only when the item exists and was scrolled to.
    return scrollIntoView(win, name) && screens::click(win, name);
}

// The endpoint rows as drawn: nine, one under the other, each holding its badge, path and
// description, and all of them above the usage example. Empty when so.
QStringList endpointRowFaults(QQuickWindow* win)
{
    // Rows must be at least 10 px high, start no higher than the previous row's bottom, and hold
    // every child inside them, with half a pixel of slack for rounding. The usage example's
    // container must start below the last row.
    QStringList faults;
    const QList<QQuickItem*> rows = screens::visibleItems(win, QStringLiteral("endpointRow"));
    if (rows.size() != 9)
        faults << QStringLiteral("%1 endpoint rows").arg(rows.size());
    const auto sceneRect = [](QQuickItem* i) { return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())); };
    qreal bottom = -1;
    for (QQuickItem* row : rows) {
        const QRectF r = sceneRect(row);
        // The row's path names it in messages, or "?" when it has none.
        const QString path = screens::child(row, QStringLiteral("endpointPath")) ? screens::child(row, QStringLiteral("endpointPath"))->property("text").toString()
                                                                                 : QStringLiteral("?");
        if (r.height() < 10)
            faults << path + QStringLiteral(": row %1 px high").arg(r.height());
        if (r.top() < bottom)
            faults << path + QStringLiteral(": row starts at %1, above the end of the row before (%2)").arg(r.top()).arg(bottom);
        for (QQuickItem* part : row->childItems())
            if (!r.adjusted(-0.5, -0.5, 0.5, 0.5).contains(sceneRect(part)))
                faults << path + QStringLiteral(": a part runs out of its row");
        bottom = r.bottom();
    }
    QQuickItem* usage = screens::visibleItem(win, QStringLiteral("usageExample"));
    if (!usage || !usage->parentItem())
        faults << QStringLiteral("no usage example");
    else if (sceneRect(usage->parentItem()).top() < bottom)
        faults << QStringLiteral("the usage example starts at %1, above the last row's end (%2)").arg(sceneRect(usage->parentItem()).top()).arg(bottom);
    return faults;
}

// Every text the items under `root` hold (texts, fields, labels), visible or not.
QStringList allTexts(QQuickItem* root)
{
    QStringList out;
    // An item without a text property gives an invalid QVariant and adds nothing. The recursion
    // still visits its children.
    const QVariant text = root->property("text");
    if (text.isValid())
        out << text.toString();
    for (QQuickItem* child : root->childItems())
        out << allTexts(child);
    return out;
}

bool refused(int port)
{
    // Returns true only for an active refusal. A connection that succeeds is aborted and counts as
    // not refused, and so does a time-out.
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (s.waitForConnected(2000)) {
        s.abort();
        return false;
    }
    return s.error() == QAbstractSocket::ConnectionRefusedError;
}

using testutil::pumpUntil;

} // namespace

// As in the windowed program: the in-process server on 9999 (the port web pages call)
// beside the home screen's own server, linked to the screen's button the way the program
// links them. "Parar" closes both ports while a large conversion is being handled on each;
// both answers still arrive whole; "Iniciar" opens both again.
TEST(AdvancedScreen, ServerStopsAndStartsFromTheScreenWhileConversionsAreInFlight)
{
    // This test runs the in-process background server on kWebPort beside the home server and stops
    // and starts both from one button.
    SettingsStore::resetInstance();
    SettingsStore::instance().clear();
    BackgroundServiceManager& background = BackgroundServiceManager::instance();
    // resume() starts the background service's server. The test needs it running on kWebPort.
    QCoro::waitFor(background.resume());
    ASSERT_TRUE(background.isRunning());
    ASSERT_EQ(background.server()->port(), kWebPort);
    Frame f(42620);
    ASSERT_NE(f.w.window, nullptr);
    // The screen's start/stop button is linked to the background server too.
    linkBackgroundServer(*f.context->advanced());
    QQuickWindow* win = f.w.window;
    ASSERT_NO_FATAL_FAILURE(openAdvanced(f));
    const int port = f.home.port();
    // The two servers must listen on different ports for the checks on each to mean anything.
    ASSERT_NE(port, kWebPort);
    // As first opened, and at the narrowest window.
    EXPECT_EQ(endpointRowFaults(win), QStringList());
    // Endpoint rows are checked again at the narrowest window size.
    screens::resize(win, screens::minimumSize(win));
    EXPECT_EQ(endpointRowFaults(win), QStringList());
    screens::resize(win, screens::kDesktop);

    EXPECT_EQ(screens::text(win, QStringLiteral("serverStatus")), "Rodando");
    EXPECT_EQ(screens::text(win, QStringLiteral("serverPort")), QStringLiteral("Porta: %1").arg(port));
    EXPECT_EQ(screens::text(win, QStringLiteral("serverUrl")), QStringLiteral("http://localhost:%1").arg(port));
    EXPECT_EQ(screens::text(win, QStringLiteral("usageExample")),
              QStringLiteral("curl -X POST -F \"bmp_file=@image.bmp\" http://localhost:%1/convert/bmp-to-zpl").arg(port));
    QStringList methods;
    for (QQuickItem* m : screens::visibleItems(win, QStringLiteral("endpointMethod")))
        methods << m->property("text").toString();
    // The methods are listed in the same order as the paths below.
    EXPECT_EQ(methods, (QStringList{"GET", "GET", "POST", "POST", "POST", "POST", "POST", "GET", "GET"}));
    QStringList paths;
    for (QQuickItem* m : screens::visibleItems(win, QStringLiteral("endpointPath")))
        paths << m->property("text").toString();
    // The rows come from the server's route table, the new routes with them.
    EXPECT_EQ(paths, (QStringList{"/health", "/api/info", "/convert/bmp-to-zpl", "/convert/bmp-to-ppla", "/print/bmp-to-zpl",
                                  "/print/bmp-to-ppla", "/print/raw", "/printer/default", "/printers"}));
    // Once the rows are confirmed, the toggle shows "Parar" because the server is running.
    EXPECT_EQ(screens::text(win, QStringLiteral("serverToggleButton")), "Parar");
    expectCleanAtBothSizes(win, QStringLiteral("advanced-server-running"));

    // A large image conversion is being handled on each port when "Parar" is pressed.
    const QByteArray png = printingtest::makeLabelPng(4000, 3000);
    // A 4000×3000 image keeps each conversion busy long enough to still be in progress when Stop
    // is pressed.
    const auto [contentType, body] = printingtest::multipartFile("bmp_file", "grande.png", "image/png", png);
    // The blocking clients get threads of their own: on the shared pool they would hold the
    // threads the server's image work needs, and the conversions would wait for their own
    // clients to give up.
    QThreadPool clients;
    // Two threads, one for each blocking request.
    clients.setMaxThreadCount(2);
    // contentType and body are copied into the task, so each worker owns its request data. Each
    // request may take up to 240 s.
    const auto convert = [&clients, contentType = contentType, body = body](int on) {
        return QtConcurrent::run(&clients, [on, contentType, body] {
            return testutil::httpRequest(QStringLiteral("127.0.0.1"), quint16(on), "POST", "/convert/bmp-to-zpl", {{"Content-Type", contentType}},
                                         body, 240000);
        });
    };
    QFuture<testutil::HttpResult> onWebPort = convert(kWebPort);
    QFuture<testutil::HttpResult> onHomePort = convert(port);
    // Stop is pressed only once both servers report a request inside a handler.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return f.home.server() && f.home.server()->requestsInFlight() > 0 && background.server() && background.server()->requestsInFlight() > 0;
        },
        60000))
        << "the conversions never reached their handlers";
    // These pointers become null when a server object is deleted, which shows when draining has
    // ended.
    QPointer<HttpApiServer> drainingHome(f.home.server());
    QPointer<HttpApiServer> drainingWeb(background.server());
    ASSERT_TRUE(screens::click(win, QStringLiteral("serverToggleButton")));
    WAIT_EQ(screens::text(win, QStringLiteral("serverStatus")), QStringLiteral("Parado"), 15000);
    // The status switches before the stop has fully finished. serverBusy turns false only after
    // the stop completes.
    WAIT_UNTIL(!f.context->advanced()->serverBusy(), 15000);
    EXPECT_TRUE(refused(kWebPort)) << "the API web pages call still takes connections on " << kWebPort;
    EXPECT_TRUE(refused(port)) << "a stopped server still takes connections on " << port;
    EXPECT_FALSE(background.isRunning());
    // Both servers still exist, so they were still draining their requests when the ports closed.
    EXPECT_TRUE(drainingHome && drainingWeb) << "a conversion had finished before the stop: the in-flight case was not exercised";
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("serverPort")), nullptr);
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("serverUrl")), nullptr);
    EXPECT_EQ(screens::text(win, QStringLiteral("usageExample")), "Inicie o servidor para ver exemplos de uso");
    EXPECT_EQ(screens::text(win, QStringLiteral("serverToggleButton")), "Iniciar");
    expectCleanAtBothSizes(win, QStringLiteral("advanced-server-stopped"));

    // The requests that were being handled still get their whole answers.
    ASSERT_TRUE(pumpUntil([&] { return onWebPort.isFinished() && onHomePort.isFinished(); }, 240000));
    // Both answers arrive complete: status 200 and ZPL containing a ^GFA graphic field.
    for (const testutil::HttpResult& answer : {onWebPort.result(), onHomePort.result()}) {
        EXPECT_EQ(answer.status, 200) << answer.raw.left(300).toStdString();
        EXPECT_TRUE(answer.body.contains("^GFA")) << answer.body.left(300).toStdString();
    }
    // After answering, each drained server is deleted.
    EXPECT_TRUE(pumpUntil([&] { return drainingHome.isNull() && drainingWeb.isNull(); }, 10000)) << "a drained server was never freed";
    // Nothing restarted the web server on its own.
    EXPECT_TRUE(refused(kWebPort)) << "nothing brought the stopped server back";

    // "Iniciar": both ports answer again, each server on the port it had.
    ASSERT_TRUE(screens::click(win, QStringLiteral("serverToggleButton")));
    WAIT_EQ(screens::text(win, QStringLiteral("serverStatus")), QStringLiteral("Rodando"), 15000);
    EXPECT_TRUE(background.isRunning());
    // The home server returns on the port it had before.
    EXPECT_EQ(f.home.port(), port);
    for (const int on : {kWebPort, port}) {
        const testutil::HttpResult health = testutil::httpRequestPumping(QStringLiteral("127.0.0.1"), quint16(on), "GET", "/health");
        EXPECT_EQ(health.status, 200) << on;
    }
    EXPECT_EQ(screens::text(win, QStringLiteral("serverPort")), QStringLiteral("Porta: %1").arg(port));
    // The background server is stopped so that kWebPort is free for later tests.
    QCoro::waitFor(background.stop());
    SettingsStore::resetInstance();
}

TEST(AdvancedScreen, LogExportThroughTheSaveDialog)
{
    SettingsStore::resetInstance();
    SettingsStore::instance().clear();
    resetLoggers();
    // The logs are written before the window opens. They are the only .log files, so the zip must
    // hold exactly these four.
    const QStringList logs = writeTodaysLogs();
    Frame f(42640);
    ASSERT_NE(f.w.window, nullptr);
    QQuickWindow* win = f.w.window;
    ASSERT_NO_FATAL_FAILURE(openAdvanced(f));
    expectCleanAtBothSizes(win, QStringLiteral("advanced-cards"));

    // On the real screen, notices go to the shell's snack bar, which this spy watches.
    QSignalSpy snacks(&Shell::instance(), &Shell::snackBar);
    ASSERT_TRUE(clickInView(win, QStringLiteral("downloadLogsButton")));
    // The dialog is found by its object name and read through its properties.
    QObject* dialog = win->findChild<QObject*>(QStringLiteral("saveLogsDialog"));
    ASSERT_NE(dialog, nullptr);
    WAIT_UNTIL(dialog->property("visible").toBool(), 20000);
    EXPECT_EQ(dialog->property("title").toString(), "Salvar logs");
    const QString proposed = dialog->property("selectedFile").toUrl().fileName();
    EXPECT_TRUE(kSuggestedName.match(proposed).hasMatch()) << proposed.toStdString();
    screens::settle(300);
    screens::shoot(win, QStringLiteral("advanced-logs-save-dialog-1280x800"));

    // The operator goes to another folder and types a name without the extension: the
    // dialog's own name field decides what is saved, not what the page proposed.
    QTemporaryDir out;
    const QString destination = out.filePath(QStringLiteral("logs-suporte.zip"));
    // The dialog is moved to another folder and given a name without extension. The saved file is
    // that folder's logs-suporte.zip, not the proposed name in the logs folder.
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(out.path()));
    screens::settle(200);
    ASSERT_TRUE(screens::click(win, QStringLiteral("fileNameTextField")));
    QTest::keyClick(win, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(win, Qt::Key_Delete);
    for (const QChar c : QStringLiteral("logs-suporte"))
        QTest::keyClick(win, c.toLatin1());
    screens::shoot(win, QStringLiteral("advanced-logs-save-dialog-typed-1280x800"));
    // Accepting is invoked directly, the way the dialog's OK button would.
    QMetaObject::invokeMethod(dialog, "accept");
    WAIT_EQ(lastSnack(snacks), QStringLiteral("Logs salvos em: ") + destination + QStringLiteral(" | success"), 30000);
    // The folder shown is the one the file was saved in.
    EXPECT_EQ(f.opened, QStringList{out.path()});
    expectCleanAtBothSizes(win, QStringLiteral("advanced-logs-saved"));

    QStringList expected;
    for (const QString& log : logs)
        expected << QFileInfo(log).fileName();
    expected.sort();
    const Unzipped zip = unzip(destination);
    EXPECT_EQ(zip.names, expected);
    for (const QString& log : logs)
        EXPECT_EQ(zip.bytes.value(QFileInfo(log).fileName()), readAll(log)) << log.toStdString();
    SettingsStore::resetInstance();
    resetLoggers();
}

TEST(AdvancedScreen, PrinterUpdatesAndClearAllDataThroughTheirConfirmations)
{
    SettingsStore::resetInstance();
    SettingsStore::instance().clear();
    PrinterService::resetInstance();
    resetLoggers();
    writeTodaysLogs();
    // The updater starts with auto-install on, so the switch's first click turns it off.
    AutoUpdater::instance().setAutoInstall(true);
    Frame f(42660);
    ASSERT_NE(f.w.window, nullptr);
    QQuickWindow* win = f.w.window;
    PrinterDevice printer;
    printer.name = QStringLiteral("Expedição");
    printer.address = QStringLiteral("127.0.0.1:9100");
    printer.type = PrinterType::network;
    // A default printer is set before opening the screen so the card has one to remove.
    ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(printer));
    ASSERT_NO_FATAL_FAILURE(openAdvanced(f));
    QSignalSpy snacks(&Shell::instance(), &Shell::snackBar);

    // Clearing the default printer asks first.
    ASSERT_TRUE(clickInView(win, QStringLiteral("clearPrinterButton")));
    // The confirmation dialog appears first. Cancel keeps the printer, and only Confirm removes
    // it.
    WAIT_UNTIL(screens::popupOpen(win, QStringLiteral("clearPrinterDialog")), 5000);
    EXPECT_EQ(screens::text(win, QStringLiteral("clearPrinterText")),
              "Tem certeza que deseja remover a impressora padrão? Você precisará configurar uma nova impressora padrão posteriormente.");
    expectCleanAtBothSizes(win, QStringLiteral("advanced-clear-printer-dialog"));
    ASSERT_TRUE(screens::click(win, QStringLiteral("clearPrinterCancel")));
    WAIT_UNTIL(!screens::popupOpen(win, QStringLiteral("clearPrinterDialog")), 5000);
    EXPECT_TRUE(PrinterService::instance().defaultPrinter().has_value());
    ASSERT_TRUE(clickInView(win, QStringLiteral("clearPrinterButton")));
    WAIT_UNTIL(screens::popupOpen(win, QStringLiteral("clearPrinterDialog")), 5000);
    ASSERT_TRUE(screens::click(win, QStringLiteral("clearPrinterConfirm")));
    // The request reaches the spy first, and the snack bar shows it after. Both are awaited.
    WAIT_EQ(lastSnack(snacks), QStringLiteral("Impressora padrão removida com sucesso | success"), 5000);
    WAIT_EQ(snackText(win), QStringLiteral("Impressora padrão removida com sucesso"), 5000);
    EXPECT_EQ(snackKind(win), "success");
    EXPECT_FALSE(PrinterService::instance().defaultPrinter().has_value());

    // The automatic-installation switch, set here and changed elsewhere.
    EXPECT_EQ(screens::text(win, QStringLiteral("autoInstallSubtitle")), "Atualizações serão instaladas automaticamente");
    // Turning the switch off notifies with an empty kind and changes the subtitle.
    ASSERT_TRUE(clickInView(win, QStringLiteral("autoInstallSwitch")));
    WAIT_EQ(screens::text(win, QStringLiteral("autoInstallSubtitle")), QStringLiteral("Será solicitada confirmação antes de instalar"), 5000);
    EXPECT_FALSE(AutoUpdater::instance().autoInstall());
    EXPECT_EQ(lastSnack(snacks), QStringLiteral("Instalação automática desativada | "));
    expectCleanAtBothSizes(win, QStringLiteral("advanced-auto-install-off"));
    // Changed outside the screen: the controller's poll brings the switch and subtitle along
    // within a second.
    AutoUpdater::instance().setAutoInstall(true);
    WAIT_EQ(screens::text(win, QStringLiteral("autoInstallSubtitle")), QStringLiteral("Atualizações serão instaladas automaticamente"), 1000);
    EXPECT_TRUE(screens::visibleItem(win, QStringLiteral("autoInstallSwitch"))->property("checked").toBool());

    // Clearing all data: cancelled first, then confirmed.
    SettingsStore::instance().setString(QStringLiteral("skip_version"), QStringLiteral("2.0.0"));
    ASSERT_TRUE(clickInView(win, QStringLiteral("clearDataButton")));
    WAIT_UNTIL(screens::popupOpen(win, QStringLiteral("clearDataDialog")), 5000);
    EXPECT_EQ(screens::text(win, QStringLiteral("clearDataText")),
              "Isso removerá preferências, arquivos temporários e logs. Essa ação não pode ser desfeita.");
    expectCleanAtBothSizes(win, QStringLiteral("advanced-clear-data-dialog"));
    ASSERT_TRUE(screens::click(win, QStringLiteral("clearDataCancel")));
    WAIT_UNTIL(!screens::popupOpen(win, QStringLiteral("clearDataDialog")), 5000);
    // Cancelling the clear keeps skip_version.
    EXPECT_TRUE(SettingsStore::instance().contains(QStringLiteral("skip_version")));

    ASSERT_TRUE(clickInView(win, QStringLiteral("clearDataButton")));
    WAIT_UNTIL(screens::popupOpen(win, QStringLiteral("clearDataDialog")), 5000);
    ASSERT_TRUE(screens::click(win, QStringLiteral("clearDataConfirm")));
    // Confirming runs the clear, and a dialog reports when it is done.
    WAIT_UNTIL(screens::popupOpen(win, QStringLiteral("clearedDialog")), 20000);
    EXPECT_EQ(lastSnack(snacks), "Dados e cache limpos com sucesso | success");
    // Only the password and the update floor remain, because no cluster secret was set in this
    // test.
    EXPECT_EQ(SettingsStore::instance().keys(), (QStringList{ap::settingKey, QStringLiteral("newest_installed_version")}));
    expectCleanAtBothSizes(win, QStringLiteral("advanced-data-cleared"));
    ASSERT_TRUE(screens::click(win, QStringLiteral("clearedOk")));
    WAIT_UNTIL(!screens::popupOpen(win, QStringLiteral("clearedDialog")), 5000);
    // Still on the screen, which keeps working.
    EXPECT_NE(screens::visibleItem(win, QStringLiteral("AdvancedSettingsPage")), nullptr);
    // The page stays usable after the clear, and the server is still running.
    EXPECT_EQ(screens::text(win, QStringLiteral("serverStatus")), "Rodando");
    SettingsStore::resetInstance();
    PrinterService::resetInstance();
    resetLoggers();
}

// A cluster secret shows on the cluster card only as set, never as its text, and a refresh
// follows a secret removed meanwhile; neither the screen nor the logs ever hold the value.
TEST(AdvancedScreen, ClusterSecretShowsMaskedAndNeverInTheClear)
{
    // The cluster secret is shown masked, a refresh follows its removal, and the value never
    // appears on screen or in the logs.
    SettingsStore::resetInstance();
    SettingsStore::instance().clear();
    resetLoggers();
    writeTodaysLogs();
    // A distinctive value, so any appearance of it in a text or log is unmistakable.
    const QString secret = QStringLiteral("segredo-do-cluster-9f3b2c71");
    ASSERT_TRUE(SettingsStore::instance().setString(QStringLiteral("cluster_secret"), secret));
    Frame f(42680);
    ASSERT_NE(f.w.window, nullptr);
    QQuickWindow* win = f.w.window;
    ASSERT_NO_FATAL_FAILURE(openAdvanced(f));

    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("clusterSecretState")) != nullptr, 5000);
    EXPECT_EQ(screens::text(win, QStringLiteral("clusterSecretState")), "•••••••• (configurado)");
    // Every text under the window's content is checked, hidden items included.
    for (const QString& text : allTexts(win->contentItem()))
        EXPECT_FALSE(text.contains(secret)) << text.toStdString();
    ASSERT_TRUE(scrollIntoView(win, QStringLiteral("clusterSecretState")));
    expectCleanAtBothSizes(win, QStringLiteral("advanced-cluster-secret-set"));

    // Removed from the command line while the screen is open: "Recarregar" shows it.
    ASSERT_TRUE(SettingsStore::instance().remove(QStringLiteral("cluster_secret")));
    // The secret is removed straight from the store, and the refresh button reloads the card to
    // show it as unset.
    ASSERT_TRUE(clickInView(win, QStringLiteral("clusterRefreshButton")));
    WAIT_EQ(screens::text(win, QStringLiteral("clusterSecretState")), QStringLiteral("não configurado"), 10000);
    expectCleanAtBothSizes(win, QStringLiteral("advanced-cluster-secret-unset"));

    logflush::flushAll();
    // After flushing, no .log file may contain the secret's bytes.
    for (const QString& log : QDir(AppLogger::getLogsDirectory()).entryList({QStringLiteral("*.log")}, QDir::Files))
        EXPECT_FALSE(readAll(AppLogger::getLogsDirectory() + QLatin1Char('/') + log).contains(secret.toUtf8())) << log.toStdString();
    SettingsStore::resetInstance();
    resetLoggers();
}

// "Ver informações da versão" leads to the About screen over the settings, and back.
TEST(AdvancedScreen, VersionButtonOpensTheAboutScreen)
{
    // The About screen opens over the advanced settings and Back returns to them.
    SettingsStore::resetInstance();
    SettingsStore::instance().clear();
    Frame f(42690);
    ASSERT_NE(f.w.window, nullptr);
    QQuickWindow* win = f.w.window;
    ASSERT_NO_FATAL_FAILURE(openAdvanced(f));

    ASSERT_TRUE(clickInView(win, QStringLiteral("aboutButton")));
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("aboutBody")) != nullptr, 10000);
    screens::settle(600);
    // The About page is pushed on top, so the settings page is not visible while it shows.
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("AdvancedSettingsPage")), nullptr) << "the About screen is on top";
    EXPECT_EQ(resourceRouteLabel(), "/about-version");
    EXPECT_EQ(screens::text(win, QStringLiteral("appBarTitle")), "Sobre a Versão");
    // The full version string shown, number and build together.
    EXPECT_EQ(screens::text(win, QStringLiteral("aboutFullVersion")), "1.0.2+2");
    screens::shoot(win, QStringLiteral("advanced-to-about-1280x800"));

    ASSERT_TRUE(screens::click(win, QStringLiteral("backButton")));
    // Back first removes the About page, then the advanced page shows again with its route.
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("AboutVersionPage")) == nullptr, 5000);
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("AdvancedSettingsPage")) != nullptr, 5000);
    EXPECT_EQ(resourceRouteLabel(), "/advanced-settings");
    SettingsStore::resetInstance();
}
