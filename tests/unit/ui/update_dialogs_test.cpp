// The update questions and the About screen: the dialogs' logic headless (offers, the
// installer downloaded in this run, the answers, the start-up check), then the real window
// against the tests' HTTPS update server offering a newer version: the About screen's
// check, the update dialog, "Ignorar esta versão", and "Atualizar agora" followed through
// the download to the install dialog and the installer, with screenshots.
#include "unit/ui/manual_clock.h"
#include "unit/ui/screen_support.h"
#include "unit/ui/wait_until.h"

#include "integration/updates/update_server.h"
#include "logging/error_logger.h"
#include "settings/settings_store.h"
#include "support/test_util.h"
#include "ui/about_version_controller.h"
#include "ui/app_context.h"
#include "ui/home_controller.h"
#include "ui/route_label.h"
#include "ui/update_banner.h"
#include "ui/update_dialogs.h"
#include "updates/auto_updater.h"

#include <QCryptographicHash>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <qcoro/qcorotimer.h>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

namespace {

constexpr int kPort = 42750;
const QString kReady = QStringLiteral("update_ready_for_install");

UpdateProgress event(UpdateProgressType type, double progress, const QString& message, const QString& path = {})
{
    UpdateProgress p;
    p.type = type;
    p.progress = progress;
    p.message = message;
    if (!path.isEmpty())
        p.filePath = path;
    return p;
}

UpdateInfo offer(const QString& version, const QString& changelog = {})
{
    return UpdateInfo{QStringLiteral("1.0.2"), version, changelog};
}

struct Notice {
    QString text;
    QString kind;
    int durationMs;
};

class UpdateDialogsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SettingsStore::resetInstance();
        SettingsStore::instance().clear();
        dialogs = std::make_unique<UpdateDialogs>(updater, SettingsStore::instance());
        dialogs->setConsole([this](const QString& line) { console << line; });
        QObject::connect(dialogs.get(), &UpdateDialogs::notice,
                         [this](const QString& t, const QString& k, int ms) { notices.push_back({t, k, ms}); });
    }
    void TearDown() override
    {
        dialogs.reset();
        SettingsStore::resetInstance();
    }

    AutoUpdater updater;
    std::unique_ptr<UpdateDialogs> dialogs;
    QStringList console;
    std::vector<Notice> notices;
};

} // namespace

// An offer opens the update dialog; once this run has downloaded an installer, the install
// dialog takes the place of any offer. The download's last event is never lost, even when
// it follows the previous one closely (the banner thins such bursts).
TEST_F(UpdateDialogsTest, OffersGiveWayToTheInstallerOfThisRun)
{
    ManualClock clock;
    UpdateBanner banner(&updater, clock);

    emit updater.updateStream(offer(QStringLiteral("1.0.3"), QStringLiteral("- Impressão mais rápida")));
    EXPECT_TRUE(dialogs->updateDialogOpen());
    EXPECT_FALSE(dialogs->installDialogOpen());
    EXPECT_EQ(dialogs->currentVersion(), "1.0.2");
    EXPECT_EQ(dialogs->offeredVersion(), "1.0.3");
    EXPECT_EQ(dialogs->changelog(), "- Impressão mais rápida");
    dialogs->later();
    EXPECT_FALSE(dialogs->updateDialogOpen());

    // A download: events 100 ms apart; the banner keeps the first, drops the middle one and
    // still shows the end; only the end, with its file, opens the install dialog.
    emit updater.progressStream(event(UpdateProgressType::downloading, 0.0, QStringLiteral("Iniciando download...")));
    clock.advance(100);
    emit updater.progressStream(event(UpdateProgressType::downloading, 0.5, QStringLiteral("Baixando: 1.0 MB de 2.0 MB")));
    EXPECT_EQ(banner.message(), "Iniciando download...");
    emit updater.progressStream(event(UpdateProgressType::downloading, 1.0, QStringLiteral("Download concluído")));
    EXPECT_FALSE(dialogs->installDialogOpen()) << "no file, no installer";
    clock.advance(100);
    emit updater.progressStream(
        event(UpdateProgressType::downloading, 1.0, QStringLiteral("Download concluído"), QStringLiteral("/tmp/brevindo_update.deb")));
    EXPECT_EQ(banner.message(), "Download concluído");
    EXPECT_EQ(banner.percentText(), "100%");
    EXPECT_TRUE(dialogs->installDialogOpen());
    EXPECT_EQ(dialogs->downloadedInstallerPath(), QStringLiteral("/tmp/brevindo_update.deb"));

    // A later offer in the same run asks to install, not to download again.
    dialogs->postponeInstall();
    EXPECT_FALSE(dialogs->installDialogOpen());
    emit updater.updateStream(offer(QStringLiteral("1.0.4")));
    EXPECT_FALSE(dialogs->updateDialogOpen());
    EXPECT_TRUE(dialogs->installDialogOpen());
}

TEST_F(UpdateDialogsTest, TheAnswersToTheInstallDialog)
{
    ErrorLogger::initFileLogging();
    // Without an installer from this run there is nothing to install.
    ASSERT_TRUE(SettingsStore::instance().setBool(kReady, true));
    QCoro::waitFor(dialogs->_installReadyUpdate());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, "Erro: Arquivo de atualização não encontrado.");
    EXPECT_EQ(notices[0].kind, "error");
    EXPECT_EQ(SettingsStore::instance().getBool(kReady), true) << "nothing was done";

    const struct {
        const char* name;
        bool install;
        bool granted;
        const char* notice; // nullptr: none
        const char* kind;
    } cases[] = {
        {"Mais tarde", false, true, "Instalação adiada. Você pode instalar a atualização mais tarde nas configurações.", "warning"},
        {"Instalar Agora", true, true, nullptr, ""},
        {"Instalar Agora without permission", true, false,
         "Permissões necessárias não foram concedidas. Não é possível instalar a atualização.", "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notices.clear();
        ASSERT_TRUE(SettingsStore::instance().setBool(kReady, true));
        dialogs->setPermissionCheck([granted = c.granted]() -> QCoro::Task<bool> { co_return granted; });
        emit updater.progressStream(event(UpdateProgressType::downloading, 1.0, QStringLiteral("Download concluído"),
                                          QStringLiteral("/tmp/brevindo_update.deb")));
        ASSERT_TRUE(dialogs->installDialogOpen());
        if (c.install)
            dialogs->installNow();
        else
            dialogs->postponeInstall();
        WAIT_UNTIL(SettingsStore::instance().getBool(kReady) == false, 2000);
        screens::settle(50);
        EXPECT_FALSE(dialogs->installDialogOpen());
        if (c.notice) {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0].text, QString::fromUtf8(c.notice));
            EXPECT_EQ(notices[0].kind, c.kind);
        } else {
            EXPECT_TRUE(notices.empty()) << notices[0].text.toStdString();
        }
    }
    EXPECT_TRUE(console.isEmpty()) << console.join('\n').toStdString();
}

// The flag the background service leaves for the next start opens nothing unless this run
// downloaded the installer itself.
TEST_F(UpdateDialogsTest, StartUpOffersOnlyAnInstallerOfThisRun)
{
    ASSERT_TRUE(SettingsStore::instance().setBool(kReady, true));
    SettingsStore::instance().setString(QStringLiteral("downloaded_update_path"), QStringLiteral("/tmp/old.deb"));
    QCoro::waitFor(dialogs->_checkForUpdatesOnStartup());
    EXPECT_FALSE(dialogs->installDialogOpen());
    EXPECT_FALSE(dialogs->updateDialogOpen());
    EXPECT_TRUE(console.isEmpty()) << console.join('\n').toStdString();

    emit updater.progressStream(
        event(UpdateProgressType::downloading, 1.0, QStringLiteral("Download concluído"), QStringLiteral("/tmp/new.deb")));
    dialogs->postponeInstall();
    ASSERT_FALSE(dialogs->installDialogOpen());
    // Not ready any more: nothing at the check; ready again: the installer is offered.
    QCoro::waitFor(dialogs->_checkForReadyUpdate());
    EXPECT_FALSE(dialogs->installDialogOpen());
    ASSERT_TRUE(SettingsStore::instance().setBool(kReady, true));
    QCoro::waitFor(dialogs->_checkForReadyUpdate());
    EXPECT_TRUE(dialogs->installDialogOpen());
}

TEST(AboutVersionController, PackageInformationLoadsOrIsLeftOut)
{
    ErrorLogger::initFileLogging();
    EXPECT_EQ(AboutVersionController::version(), "1.0.2");
    EXPECT_EQ(AboutVersionController::buildNumber(), "2");
    EXPECT_EQ(AboutVersionController::fullVersion(), "1.0.2+2");
    EXPECT_FALSE(AboutVersionController::platform().isEmpty());
    EXPECT_FALSE(AboutVersionController::platformVersion().isEmpty());
    EXPECT_EQ(AboutVersionController::releaseNotes().size(), 4);

    {
        AboutVersionController::setDefaultPackageSource([]() -> QCoro::Task<PackageInfo> { co_return PackageInfo{QStringLiteral("brevindo"), QString()}; });
        AboutVersionController loaded;
        EXPECT_TRUE(loaded.loading());
        QCoro::waitFor(loaded.load());
        EXPECT_FALSE(loaded.loading());
        EXPECT_TRUE(loaded.packageLoaded());
        EXPECT_EQ(loaded.packageName(), "brevindo");
    }
    {
        AboutVersionController::setDefaultPackageSource([]() -> QCoro::Task<PackageInfo> {
            throw std::runtime_error("sem gerenciador de pacotes");
            co_return PackageInfo{};
        });
        AboutVersionController failed;
        QStringList console;
        failed.setConsole([&console](const QString& line) { console << line; });
        ErrorLogger::flush();
        const qsizetype before = testutil::readFile(ErrorLogger::currentFilePath()).size();
        QCoro::waitFor(failed.load());
        EXPECT_FALSE(failed.loading()) << "the page shows, without the package rows";
        EXPECT_FALSE(failed.packageLoaded());
        EXPECT_EQ(console, QStringList{"Erro ao carregar informações do pacote: sem gerenciador de pacotes"});
        ErrorLogger::flush();
        const QString logged = QString::fromUtf8(testutil::readFile(ErrorLogger::currentFilePath()).mid(before));
        EXPECT_TRUE(logged.contains("about_version") && logged.contains("Erro ao carregar informações do pacote")) << logged.toStdString();
    }
    // The program's own source asks the package manager about the running file; a test
    // program belongs to no package.
    AboutVersionController::setDefaultPackageSource({});
    AboutVersionController real;
    real.setConsole([](const QString&) {});
    QCoro::waitFor(real.load());
    EXPECT_FALSE(real.loading());
    EXPECT_FALSE(real.packageLoaded());
}

// Without a newer version (here: no update server configured at all) the button says so
// after its short "checking" notice.
TEST(AboutVersionController, TheCheckButtonSaysWhenNothingIsNewer)
{
    SettingsStore::resetInstance();
    SettingsStore::instance().clear();
    AutoUpdater updater;
    updater.initialize();
    AboutVersionController about;
    about.setUpdater(&updater);
    std::vector<Notice> notices;
    QObject::connect(&about, &AboutVersionController::notice,
                     [&notices](const QString& t, const QString& k, int ms) { notices.push_back({t, k, ms}); });
    QCoro::waitFor(about._checkForUpdates());
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].text, "Verificando atualizações...");
    EXPECT_EQ(notices[0].durationMs, 1000);
    EXPECT_EQ(notices[1].text, "Você já está usando a versão mais recente.");
    EXPECT_EQ(notices[1].durationMs, 4000);
    EXPECT_FALSE(about.checking());
    SettingsStore::resetInstance();
}

namespace {

struct Frame {
    HomeController home;
    ResourceRouteObserver routes;
    std::unique_ptr<AppContext> context;
    screens::Window w;
    Frame()
    {
        home.setStartPort(kPort);
        context = std::make_unique<AppContext>(&home, &routes);
        w = screens::open(context.get());
    }
    ~Frame() { QCoro::waitFor(home._stopApiServer()); }
};

void expectCleanAtBothSizes(QQuickWindow* win, const QString& name)
{
    const QStringList faults = screens::checkAtBothSizes(win, name);
    EXPECT_TRUE(faults.isEmpty()) << name.toStdString() << ":\n" << faults.join(QLatin1Char('\n')).toStdString();
    screens::resize(win, screens::kDesktop);
    screens::settle(200);
}

QString snackBar(QQuickWindow* win)
{
    QQuickItem* host = screens::item(win, QStringLiteral("snackBarHost"));
    return host ? host->property("current").toString() : QString();
}

void pushAbout(QQuickWindow* win)
{
    QObject* navigator = win->findChild<QObject*>(QStringLiteral("navigator"));
    ASSERT_NE(navigator, nullptr);
    QQmlExpression push(qmlContext(navigator), navigator,
                        QStringLiteral("push(Qt.createComponent('qrc:/qt/qml/Brevindo/AboutVersionPage.qml'))"));
    push.evaluate();
    ASSERT_FALSE(push.hasError()) << push.error().toString().toStdString();
    // A page takes no input while it slides in.
    WAIT_UNTIL(!navigator->property("busy").toBool(), 5000);
    screens::settle(100);
}

} // namespace

TEST(AboutScreen, LoadingThenEveryCard)
{
    SettingsStore::resetInstance();
    SettingsStore::instance().clear();
    // The package information waits until the test lets it through.
    auto released = std::make_shared<bool>(false);
    AboutVersionController::setDefaultPackageSource([released]() -> QCoro::Task<PackageInfo> {
        while (!*released)
            co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        co_return PackageInfo{QStringLiteral("brevindo"), QString()};
    });
    Frame f;
    ASSERT_NE(f.w.window, nullptr);
    QQuickWindow* win = f.w.window;
    pushAbout(win);
    screens::settle(600);
    EXPECT_EQ(resourceRouteLabel(), "/about-version");
    EXPECT_NE(screens::visibleItem(win, QStringLiteral("aboutLoading")), nullptr);
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("aboutBody")), nullptr);
    screens::shoot(win, QStringLiteral("about-loading-1280x800"));

    *released = true;
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("aboutBody")) != nullptr, 5000);
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("aboutLoading")), nullptr);
    EXPECT_EQ(screens::text(win, QStringLiteral("appBarTitle")), "Sobre a Versão");
    const struct {
        const char* name;
        QString value;
    } rows[] = {
        {"aboutVersion", "1.0.2"},
        {"aboutBuild", "2"},
        {"aboutFullVersion", "1.0.2+2"},
        {"aboutPackageName", "brevindo"},
        {"aboutPlatform", AboutVersionController::platform()},
        {"aboutPlatformVersion", AboutVersionController::platformVersion()},
        {"aboutLocale", AboutVersionController::localeName()},
    };
    for (const auto& r : rows)
        EXPECT_EQ(screens::text(win, QString::fromLatin1(r.name)), r.value) << r.name;
    const QList<QQuickItem*> notes = screens::visibleItems(win, QStringLiteral("aboutNote"));
    ASSERT_EQ(notes.size(), 4);
    EXPECT_EQ(notes[0]->property("text").toString(), "• Otimização de performance ZPL: conversão ~300-400ms (antes ~7800ms)");
    EXPECT_EQ(notes[3]->property("text").toString(), "• Suporte a dimensões customizadas de etiqueta via pageSizeMm (compat. 100x50mm)");
    expectCleanAtBothSizes(win, QStringLiteral("about"));

    // Back to the home screen.
    ASSERT_TRUE(screens::click(win, QStringLiteral("backButton")));
    screens::settle(600);
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("AboutVersionPage")), nullptr);
    AboutVersionController::setDefaultPackageSource({});
    SettingsStore::resetInstance();
}

// The road the operator takes with a newer version on the server: the About screen's
// check opens the update dialog; "Ignorar esta versão" keeps it quiet afterwards; offered
// again, "Atualizar agora" downloads it with the banner following, the install dialog
// appears when the file is complete, and the installer runs.
TEST(UpdateScreens, ANewerVersionFromTheServerToTheInstaller)
{
    testutil::UpdateServer server;
    QString error;
    ASSERT_TRUE(server.start(&error)) << error.toStdString();
    QByteArray installer(3 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < installer.size(); ++i)
        installer[i] = char((i * 131 + 7) % 251);
    server.putInstaller(QStringLiteral("brevindo_1.0.3.deb"), installer);
    server.offer(QStringLiteral("1.0.3"), QStringLiteral("brevindo_1.0.3.deb"),
                 QStringLiteral("- Impressão de lotes mais rápida\n- Correções no cluster\n- Nova tela Sobre\n- Mais detalhes no log\n- Ajustes de layout"));

    SettingsStore::resetInstance();
    auto& store = SettingsStore::instance();
    store.clear();
    store.setString(QStringLiteral("update_server_url"), server.baseUrl());
    store.setBool(QStringLiteral("auto_install_updates"), false);
    // The package installer's stand-in records what it was given.
    QTemporaryDir scratch;
    const QString recorder = scratch.filePath(QStringLiteral("record-install.sh"));
    const QString record = scratch.filePath(QStringLiteral("installed.txt"));
    {
        QFile script(recorder);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nout=$1; shift\n{ printf '%s\\n' \"$@\"; sha256sum | cut -d' ' -f1; } > \"$out.tmp\"\n"
                     "mv \"$out.tmp\" \"$out\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    store.setString(QStringLiteral("update_installer_command"), recorder + QLatin1Char(' ') + record);
    AutoUpdater& updater = AutoUpdater::instance();
    updater.initialize();
    ASSERT_FALSE(updater.autoInstall());
    AboutVersionController::setDefaultPackageSource(
        []() -> QCoro::Task<PackageInfo> { co_return PackageInfo{QStringLiteral("brevindo"), QString()}; });

    Frame f;
    ASSERT_NE(f.w.window, nullptr);
    QQuickWindow* win = f.w.window;
    UpdateDialogs* dialogs = f.context->updateDialogs();
    std::vector<UpdateProgress> progress;
    QObject::connect(&updater, &AutoUpdater::progressStream, f.context.get(), [&progress](const UpdateProgress& p) { progress.push_back(p); });
    pushAbout(win);
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("aboutCheckButton")) != nullptr, 5000);

    // "Verificar Atualizações": the short notice, then the dialog with the server's offer.
    ASSERT_TRUE(screens::click(win, QStringLiteral("aboutCheckButton")));
    WAIT_UNTIL((snackBar(win)) == (QStringLiteral("Verificando atualizações...")), 900);
    WAIT_UNTIL(screens::popupOpen(win, QStringLiteral("updateDialog")), 20000);
    screens::settle(400);
    EXPECT_EQ(screens::text(win, QStringLiteral("updateCurrentVersion")), "Versão atual: 1.0.2");
    EXPECT_EQ(screens::text(win, QStringLiteral("updateNewVersion")), "Nova versão: 1.0.3");
    EXPECT_TRUE(screens::text(win, QStringLiteral("updateNotes")).startsWith("- Impressão de lotes mais rápida"));
    QQuickItem* box = screens::visibleItem(win, QStringLiteral("updateNotesBox"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->height(), 100);
    expectCleanAtBothSizes(win, QStringLiteral("update-dialog"));

    // "Ignorar esta versão": stored, and the next check of the same version stays quiet.
    ASSERT_TRUE(screens::click(win, QStringLiteral("updateIgnoreButton")));
    screens::settle(300);
    EXPECT_FALSE(screens::popupOpen(win, QStringLiteral("updateDialog")));
    EXPECT_EQ(store.getString(QStringLiteral("skip_version")), QStringLiteral("1.0.3"));
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("aboutCheckButton"))->isEnabled(), 20000);
    const auto versionQueries = [&server] {
        int n = 0;
        for (const auto& r : server.requests())
            n += r.toObject()["fields"].toObject()["action"] == "version";
        return n;
    };
    const int asked = versionQueries();
    ASSERT_TRUE(screens::click(win, QStringLiteral("aboutCheckButton")));
    WAIT_UNTIL(!updater.isChecking() && screens::visibleItem(win, QStringLiteral("aboutCheckButton"))->isEnabled(), 20000);
    screens::settle(300);
    EXPECT_EQ(versionQueries(), asked + 1) << "the server was asked again";
    EXPECT_FALSE(screens::popupOpen(win, QStringLiteral("updateDialog")));
    EXPECT_FALSE(dialogs->updateDialogOpen());

    // Offered again (the operator changed their mind elsewhere): "Mais tarde" closes it,
    // tapping outside closes it, "Atualizar agora" starts the download.
    store.remove(QStringLiteral("skip_version"));
    updater.initialize();
    ASSERT_TRUE(screens::click(win, QStringLiteral("aboutCheckButton")));
    WAIT_UNTIL(screens::popupOpen(win, QStringLiteral("updateDialog")), 20000);
    screens::settle(300);
    ASSERT_TRUE(screens::click(win, QStringLiteral("updateLaterButton")));
    screens::settle(300);
    EXPECT_FALSE(screens::popupOpen(win, QStringLiteral("updateDialog")));
    // Markup in the server's notes is shown as the characters it is made of.
    emit updater.updateStream(offer(QStringLiteral("1.0.3"), QStringLiteral("<b>Negrito</b> <a href=\"https://example.invalid/\">link</a> <img src=\"x.png\">")));
    WAIT_UNTIL(screens::popupOpen(win, QStringLiteral("updateDialog")), 5000);
    screens::settle(300);
    QQuickItem* notesItem = screens::visibleItem(win, QStringLiteral("updateNotes"));
    ASSERT_NE(notesItem, nullptr);
    EXPECT_EQ(notesItem->property("textFormat").toInt(), 0) << "Text.PlainText";
    EXPECT_EQ(notesItem->property("hoveredLink").toString(), QString());
    expectCleanAtBothSizes(win, QStringLiteral("update-dialog-markup"));
    ASSERT_TRUE(screens::click(win, QStringLiteral("updateLaterButton")));
    screens::settle(300);
    emit updater.updateStream(offer(QStringLiteral("1.0.3")));
    WAIT_UNTIL(screens::popupOpen(win, QStringLiteral("updateDialog")), 5000);
    screens::settle(300);
    EXPECT_FALSE(screens::visibleItem(win, QStringLiteral("updateNotesBox"))) << "no changelog, no box";
    QTest::mouseClick(win, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    screens::settle(300);
    EXPECT_FALSE(screens::popupOpen(win, QStringLiteral("updateDialog")));
    EXPECT_FALSE(dialogs->updateDialogOpen());
    emit updater.updateStream(offer(QStringLiteral("1.0.3")));
    WAIT_UNTIL(screens::popupOpen(win, QStringLiteral("updateDialog")), 5000);
    screens::settle(300);
    progress.clear();
    ASSERT_TRUE(screens::click(win, QStringLiteral("updateNowButton")));
    EXPECT_FALSE(screens::popupOpen(win, QStringLiteral("updateDialog")));

    // The banner follows the download; when the file is complete the install dialog opens.
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("updateBanner")) != nullptr, 20000);
    WAIT_UNTIL(screens::popupOpen(win, QStringLiteral("installDialog")), 60000);
    screens::settle(400);
    ASSERT_TRUE(dialogs->downloadedInstallerPath().has_value());
    EXPECT_EQ(QFile(*dialogs->downloadedInstallerPath()).size(), installer.size());
    bool sawPart = false;
    for (const UpdateProgress& p : progress)
        sawPart = sawPart || (p.type == UpdateProgressType::downloading && p.progress > 0 && p.progress < 1);
    EXPECT_TRUE(sawPart) << "the download reported its progress";
    EXPECT_EQ(screens::text(win, QStringLiteral("installTitle")), "Download Concluído");
    expectCleanAtBothSizes(win, QStringLiteral("install-dialog"));

    // Tapping outside does not close it; "Instalar Agora" does. The installer was started
    // with the downloaded package, and the banner ends with the completed state.
    QTest::mouseClick(win, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    screens::settle(300);
    EXPECT_TRUE(screens::popupOpen(win, QStringLiteral("installDialog")));
    store.setBool(kReady, true);
    ASSERT_TRUE(screens::click(win, QStringLiteral("installNowButton")));
    screens::settle(300);
    EXPECT_FALSE(screens::popupOpen(win, QStringLiteral("installDialog")));
    WAIT_UNTIL(store.getBool(kReady) == false, 5000);
    WAIT_UNTIL(QFile::exists(record), 20000);
    // The installer read the downloaded package on its standard input.
    EXPECT_TRUE(testutil::readFile(record).contains(QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex()));
    WAIT_UNTIL((f.context->updateBanner()->kind()) == (QStringLiteral("completed")), 20000);
    screens::settle(300);
    expectCleanAtBothSizes(win, QStringLiteral("update-banner-completed"));
    // The completed banner leaves 5 s after it came.
    WAIT_UNTIL(!f.context->updateBanner()->visible(), 8000);

    // The new version installed over the running program: the window offers "Reiniciar";
    // "Mais tarde" closes the offer, "Reiniciar" asks for the restart.
    QSignalSpy restarts(dialogs, &UpdateDialogs::restartRequested);
    dialogs->offerRestart();
    WAIT_UNTIL(screens::popupOpen(win, QStringLiteral("restartDialog")), 5000);
    screens::settle(300);
    expectCleanAtBothSizes(win, QStringLiteral("restart-dialog"));
    ASSERT_TRUE(screens::click(win, QStringLiteral("restartLaterButton")));
    screens::settle(300);
    EXPECT_FALSE(screens::popupOpen(win, QStringLiteral("restartDialog")));
    EXPECT_EQ(restarts.count(), 0);
    dialogs->offerRestart();
    WAIT_UNTIL(screens::popupOpen(win, QStringLiteral("restartDialog")), 5000);
    screens::settle(300);
    ASSERT_TRUE(screens::click(win, QStringLiteral("restartNowButton")));
    screens::settle(300);
    EXPECT_FALSE(screens::popupOpen(win, QStringLiteral("restartDialog")));
    EXPECT_EQ(restarts.count(), 1);

    AboutVersionController::setDefaultPackageSource({});
    store.remove(QStringLiteral("update_server_url"));
    updater.initialize();
    SettingsStore::resetInstance();
}
