// The password gate of the Advanced settings screen: its controller headless (with a
// manual clock for the waits after wrong passwords), and the real screen driven by clicks
// and keys with screenshots of each state.
#include "unit/ui/manual_clock.h"
#include "unit/ui/screen_support.h"
#include "unit/ui/wait_until.h"

#include "settings/access_password.h"
#include "settings/settings_store.h"
#include "ui/advanced_settings_gate.h"
#include "ui/app_context.h"
#include "ui/home_controller.h"
#include "ui/route_label.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

namespace {

namespace ap = access_password;

// Hashes in these tests use a small work factor; the gate checks any stored count.
constexpr int kIterations = 1000;
// The password the tests store and type as the right one. It has 23 characters, well above the
// 8-character minimum. The wrong password used later differs from it only in the last character,
// so a match cannot come from a shared prefix.
const QString kRight = QStringLiteral("abcdefg1234567890123456");

// Each test gets a freshly rebuilt and emptied settings store and a gate bound to that store and
// to the manual clock. Waits after wrong passwords therefore pass only when a test calls
// clock.advance, never with real time.
class GateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The store singleton is rebuilt before it is cleared so nothing from an earlier test
        // carries over. The gate is built after this step because it takes the store instance that
        // exists at this moment.
        SettingsStore::resetInstance();
        SettingsStore::instance().clear();
        gate = std::make_unique<AdvancedSettingsGate>(SettingsStore::instance(), clock);
        // Passwords chosen through the gate are hashed with the small test count. storeRight saves
        // with the same count, so checks finish quickly either way.
        gate->setHashIterations(kIterations);
    }
    void TearDown() override
    {
        // Work still queued on the global thread pool is finished before the gate and the store
        // are destroyed, so nothing finishes into a freed object.
        QThreadPool::globalInstance()->waitForDone();
        gate.reset();
        SettingsStore::resetInstance();
    }
    // Saves a hash of kRight, as the command line would. begin() then finds a password and enters
    // "locked" mode. The ASSERT inside this helper ends only the helper.
    void storeRight() { ASSERT_TRUE(ap::save(SettingsStore::instance(), kRight, kIterations)); }
    // Pumps events until the gate reports it is not busy, for at most 20 s. It returns false on
    // time-out, and every caller asserts on that result.
    bool settled() { return QTest::qWaitFor([this] { return !gate->busy(); }, 20000); }

    // The gate reads time from this clock, so a wait of 1000 ms ends only after advance() has
    // added up to 1000.
    ManualClock clock;
    // Built in SetUp, on the store that SetUp opens.
    std::unique_ptr<AdvancedSettingsGate> gate;

};

} // namespace

// The delay doubles with each failure, starting at 1 s: failure n waits 1000·2^(n-1) ms. Six
// failures would give 32000 ms, so that is the first case held at 30000. Zero failures means no
// wait, and 1000 failures checks that a large count still yields the cap.
TEST(AdvancedGateDelay, GrowsFromOneSecondAndStopsAtThirty)
{
    const struct {
        int failures;
        qint64 ms;
    } cases[] = {{0, 0}, {1, 1000}, {2, 2000}, {3, 4000}, {4, 8000}, {5, 16000}, {6, 30000}, {7, 30000}, {1000, 30000}};
    // The failure count is streamed into the message so a mismatch names its case.
    for (const auto& c : cases)
        EXPECT_EQ(AdvancedSettingsGate::retryDelayMs(c.failures), c.ms) << c.failures;
}

// With an empty store, begin() enters "choose" mode, where a password is typed twice before
// anything is stored.
TEST_F(GateTest, WithoutAPasswordTheOperatorChoosesOneTypedTwice)
{
    QSignalSpy opened(gate.get(), &AdvancedSettingsGate::opened);
    gate->begin();
    EXPECT_EQ(gate->mode(), "choose");
    // submit needs a stored hash to compare with. With none stored it starts nothing and returns
    // false.
    EXPECT_FALSE(gate->submit(kRight)) << "nothing to compare with yet";

    // The length rule comes before the comparison: the empty and 7-character entries match their
    // confirmations and are still refused for length. The 9-character entries are refused for
    // mismatch, and an empty confirmation counts as a mismatch.
    const struct {
        const char* password;
        const char* confirmation;
        const char* message;
    } refused[] = {
        {"", "", "A senha precisa ter pelo menos 8 caracteres."},
        {"abc1234", "abc1234", "A senha precisa ter pelo menos 8 caracteres."},
        {"abcdefgh1", "abcdefgh2", "As senhas não coincidem."},
        {"abcdefgh1", "", "As senhas não coincidem."},
    };
    // Every refusal is synchronous: choose returns false, the mode stays "choose" and busy stays
    // false, so no hashing was started.
    for (const auto& r : refused) {
        EXPECT_FALSE(gate->choose(QString::fromUtf8(r.password), QString::fromUtf8(r.confirmation))) << r.password;
        EXPECT_EQ(gate->message().toStdString(), r.message) << r.password;
        EXPECT_EQ(gate->mode(), "choose");
        EXPECT_FALSE(gate->busy());
    }
    // None of the refused attempts stored anything under the password key.
    EXPECT_FALSE(ap::stored(SettingsStore::instance()).has_value());

    // An accepted choice returns true at once while hashing goes on in the background. That is why
    // busy is true before settled() is awaited.
    ASSERT_TRUE(gate->choose(kRight, kRight));
    EXPECT_TRUE(gate->busy());
    ASSERT_TRUE(settled());
    EXPECT_EQ(gate->mode(), "open");
    EXPECT_EQ(opened.count(), 1);
    EXPECT_TRUE(gate->message().isEmpty());
    // The stored value does not contain the typed text, yet it verifies against that text.
    const auto stored = ap::stored(SettingsStore::instance());
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->contains(kRight));
    EXPECT_EQ(ap::verify(kRight, *stored), ap::Check::Match);

    // Leaving closes it; the next opening asks for the password just chosen.
    gate->end();
    // end() resets the gate. Because a hash now exists, the next begin() asks for it ("locked")
    // instead of offering a new choice.
    EXPECT_EQ(gate->mode(), "locked");
    gate->begin();
    EXPECT_EQ(gate->mode(), "locked");
    // In "locked" mode choose is refused, and the whole stored optional is compared to show it did
    // not change.
    EXPECT_FALSE(gate->choose(QStringLiteral("outra-senha-1"), QStringLiteral("outra-senha-1")));
    EXPECT_EQ(ap::stored(SettingsStore::instance()), stored);
}

// Four wrong passwords in a row, each followed by a wait. Each wait is checked one millisecond
// before it ends and at the moment it ends.
TEST_F(GateTest, WrongPasswordsKeepItClosedAndEachWaitGrows)
{
    storeRight();
    gate->begin();
    ASSERT_EQ(gate->mode(), "locked");
    QSignalSpy wrong(gate.get(), &AdvancedSettingsGate::wrongPassword);
    QSignalSpy opened(gate.get(), &AdvancedSettingsGate::opened);

    // These are retryDelayMs for the first through fourth failures: 1, 2, 4 and 8 seconds.
    const qint64 waits[] = {1000, 2000, 4000, 8000};
    for (qint64 wait : waits) {
        // submit returns true when it starts a check. Only after settled() is the result, a wrong
        // password, visible.
        ASSERT_TRUE(gate->submit(QStringLiteral("abcdefg1234567890123457")));
        ASSERT_TRUE(settled());
        EXPECT_EQ(gate->mode(), "locked");
        EXPECT_EQ(gate->message(), "Senha incorreta!");
        EXPECT_EQ(gate->waitSeconds(), int(wait / 1000));
        // Not even the right password is taken during the wait.
        EXPECT_FALSE(gate->submit(kRight));
        // One millisecond before the wait ends, submit is still refused.
        clock.advance(wait - 1);
        EXPECT_EQ(gate->waitSeconds(), 1);
        EXPECT_FALSE(gate->submit(kRight));
        // The last millisecond ends the wait, so the next loop's wrong submit is accepted for
        // checking.
        clock.advance(1);
        EXPECT_EQ(gate->waitSeconds(), 0);
    }
    // Four wrongPassword signals and no opened signal: the gate never opened during the series.
    EXPECT_EQ(wrong.count(), 4);
    EXPECT_EQ(opened.count(), 0);

    // Leaving and coming back does not skip a wait.
    ASSERT_TRUE(gate->submit(QString()));
    // The empty string went through a real check and counted as the fifth failure, so the wait is
    // now 16 s.
    ASSERT_TRUE(settled());
    EXPECT_EQ(gate->waitSeconds(), 16);
    gate->end();
    // Failures and the wait deadline live in the gate and not in one opening, so end() and begin()
    // do not shorten the 16 s.
    gate->begin();
    EXPECT_EQ(gate->waitSeconds(), 16);
    EXPECT_FALSE(gate->submit(kRight));
    // Exactly the 16 s wait passes on the manual clock, after which the right password is taken.
    clock.advance(16000);

    ASSERT_TRUE(gate->submit(kRight));
    ASSERT_TRUE(settled());
    EXPECT_EQ(gate->mode(), "open");
    EXPECT_EQ(opened.count(), 1);
    EXPECT_TRUE(gate->message().isEmpty());
    // A success resets the failure count to zero.
    EXPECT_EQ(gate->failures(), 0);

    // After a success the series starts again at one second.
    gate->end();
    // After reopening, the first wrong password waits 1 s again, as a first failure in a fresh
    // series.
    gate->begin();
    ASSERT_TRUE(gate->submit(QStringLiteral("errada-de-novo")));
    ASSERT_TRUE(settled());
    EXPECT_EQ(gate->waitSeconds(), 1);
}

TEST_F(GateTest, AStoredClearTextIsRefusedNotCompared)
{
    // The raw password is written under the setting key in place of a hash. The gate treats that
    // value as damaged.
    SettingsStore::instance().setString(ap::settingKey, kRight);
    QSignalSpy opened(gate.get(), &AdvancedSettingsGate::opened);
    gate->begin();
    // In "refused" mode the message points the operator to the command-line tool that sets a
    // password.
    EXPECT_EQ(gate->mode(), "refused");
    EXPECT_TRUE(gate->message().contains(QStringLiteral("brevindo settings set-password"))) << gate->message().toStdString();
    // Neither submit nor choose compares or stores anything while the value is damaged.
    EXPECT_FALSE(gate->submit(kRight));
    EXPECT_FALSE(gate->choose(kRight, kRight)) << "a damaged value is not a way to choose a new password";
    // Any queued pool work and posted events are given their chance here. Without that, the checks
    // below could pass only because work had not run yet.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(gate->mode(), "refused");
    EXPECT_EQ(opened.count(), 0);
    // The damaged clear text is left as it is, not overwritten by the refused choice.
    EXPECT_EQ(SettingsStore::instance().getString(ap::settingKey), kRight);

    // Damaged between opening and typing: the typed text is not compared either.
    storeRight();
    // The gate opened as "locked" on a valid hash. The value is then damaged before typing, so
    // submit reads the store again, finds clear text and switches to "refused" without comparing.
    gate->begin();
    ASSERT_EQ(gate->mode(), "locked");
    SettingsStore::instance().setString(ap::settingKey, kRight);
    EXPECT_FALSE(gate->submit(kRight));
    EXPECT_EQ(gate->mode(), "refused");
    EXPECT_EQ(opened.count(), 0);
}

// Answers that arrive after their opening ended are dropped. A hash written by someone else during
// a choice is kept.
TEST_F(GateTest, AnswersForAnEarlierOpeningAndRacingPasswordsAreHandled)
{
    storeRight();
    gate->begin();
    QSignalSpy opened(gate.get(), &AdvancedSettingsGate::opened);
    // The screen goes away while the right password is being checked: nothing opens.
    ASSERT_TRUE(gate->submit(kRight));
    // end() comes while the right password is still being checked. The answer belongs to an
    // earlier opening, so it must not open the gate.
    gate->end();
    QThreadPool::globalInstance()->waitForDone();
    // After the pool finishes, a short wait lets the queued result be delivered, so the checks
    // below see its effect.
    QTest::qWait(50);
    EXPECT_EQ(opened.count(), 0);
    EXPECT_EQ(gate->mode(), "locked");
    EXPECT_FALSE(gate->busy());

    // A password set from the command line while the operator's choice was being hashed
    // stands; the operator is asked for it.
    SettingsStore::instance().clear();
    // An empty store again, so the gate offers "choose".
    gate->begin();
    ASSERT_EQ(gate->mode(), "choose");
    ASSERT_TRUE(gate->choose(QStringLiteral("escolhida-na-tela"), QStringLiteral("escolhida-na-tela")));
    // A hash is written straight into the store while the screen's choice is still hashing. When
    // that hashing ends, the gate finds a password already set and asks for it instead of
    // overwriting it.
    const QString fromCli = ap::hash(kRight, kIterations);
    SettingsStore::instance().setString(ap::settingKey, fromCli);
    ASSERT_TRUE(settled());
    EXPECT_EQ(gate->mode(), "locked");
    EXPECT_EQ(gate->message(), "Uma senha de acesso já foi definida. Digite-a para continuar.");
    EXPECT_EQ(SettingsStore::instance().getString(ap::settingKey), fromCli);
    EXPECT_EQ(opened.count(), 0);
}

// ---- The real screen ------------------------------------------------------------------

namespace {

// The home controller's starting port for this screen test. The ports of the other screen tests
// differ from it.
constexpr int kPort = 42500;

// The members are declared so that the context, which holds pointers to home and routes, is
// destroyed before them. The window is destroyed first.
struct Frame {
    HomeController home;
    ResourceRouteObserver routes;
    std::unique_ptr<AppContext> context;
    screens::Window w;
    explicit Frame(int port)
    {
        home.setStartPort(port);
        context = std::make_unique<AppContext>(&home, &routes);
        // The work factor is set on the context's own gate before the window opens, so choices
        // made on screen hash quickly.
        context->advancedGate()->setHashIterations(kIterations);
        w = screens::open(context.get());
    }
    // Stops the home controller's API server and waits for it, so the port is free for later
    // tests.
    ~Frame() { QCoro::waitFor(home._stopApiServer()); }
};

// Clicks a field and types into it (after selecting what it held).
void typeInto(QQuickWindow* win, const QString& field, const QString& text)
{
    // Ctrl+A then Delete clear the field first. Each character is sent as its Latin-1 key, which
    // suffices for the ASCII texts used here.
    ASSERT_TRUE(screens::click(win, field)) << field.toStdString();
    QTest::keyClick(win, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(win, Qt::Key_Delete);
    for (const QChar c : text)
        QTest::keyClick(win, c.toLatin1());
}

QString fieldText(QQuickWindow* win, const QString& field)
{
    QQuickItem* item = screens::visibleItem(win, field);
    // The placeholder makes a comparison fail visibly instead of dereferencing a null item.
    return item ? item->property("text").toString() : QStringLiteral("<no field>");
}

void expectCleanAtBothSizes(QQuickWindow* win, const QString& name)
{
    // The check changes the window size, so callers resize back to kDesktop before the next step.
    const QStringList faults = screens::checkAtBothSizes(win, name);
    EXPECT_TRUE(faults.isEmpty()) << name.toStdString() << ":\n" << faults.join(QLatin1Char('\n')).toStdString();
}

} // namespace

TEST(AdvancedGateScreen, ChooseThenWrongThenRightPassword)
{
    SettingsStore::resetInstance();
    SettingsStore::instance().clear();
    Frame f(kPort);
    ASSERT_NE(f.w.window, nullptr);
    QQuickWindow* win = f.w.window;
    // The home server must be running before the advanced page shows its status and port.
    WAIT_UNTIL(f.home.serverRunning(), 15000);

    // No password on this machine: the gear leads to the card where one is chosen.
    ASSERT_TRUE(screens::click(win, QStringLiteral("settingsButton")));
    // Waits for the page transition to settle before looking at which items are visible.
    screens::settle(600);
    ASSERT_NE(screens::visibleItem(win, QStringLiteral("ProtectedAdvancedSettingsPage")), nullptr);
    EXPECT_EQ(resourceRouteLabel(), "/advanced-settings");
    // The settings themselves stay hidden behind the gate card until a password is set.
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("AdvancedSettingsPage")), nullptr);
    EXPECT_EQ(screens::text(win, QStringLiteral("gateHeading")), "Definir Senha de Acesso");
    ASSERT_NE(screens::visibleItem(win, QStringLiteral("newPasswordField")), nullptr);
    ASSERT_NE(screens::visibleItem(win, QStringLiteral("confirmPasswordField")), nullptr);
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("passwordField")), nullptr);
    expectCleanAtBothSizes(win, QStringLiteral("advanced-gate-choose"));

    // Two different texts: refused, nothing stored.
    screens::resize(win, screens::kDesktop);
    // The window goes back to desktop size because the size check left it at another size.
    ASSERT_NO_FATAL_FAILURE(typeInto(win, QStringLiteral("newPasswordField"), kRight));
    ASSERT_NO_FATAL_FAILURE(typeInto(win, QStringLiteral("confirmPasswordField"), QStringLiteral("abcdefg0000000000000000")));
    // The mismatch is caught synchronously, so a short settle is enough before reading the
    // message.
    ASSERT_TRUE(screens::click(win, QStringLiteral("chooseButton")));
    screens::settle(300);
    EXPECT_EQ(screens::text(win, QStringLiteral("gateMessage")), "As senhas não coincidem.");
    EXPECT_FALSE(ap::stored(SettingsStore::instance()).has_value());
    expectCleanAtBothSizes(win, QStringLiteral("advanced-gate-choose-mismatch"));

    // Typed twice alike (Enter in the second field): stored as a hash, the settings open in place.
    screens::resize(win, screens::kDesktop);
    ASSERT_NO_FATAL_FAILURE(typeInto(win, QStringLiteral("confirmPasswordField"), kRight));
    // Return in the confirmation field submits the choice, just like the button. Hashing then
    // runs, so the wait below allows up to 20 s.
    QTest::keyClick(win, Qt::Key_Return);
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("AdvancedSettingsPage")) != nullptr, 20000);
    screens::settle(300);
    const auto stored = ap::stored(SettingsStore::instance());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(ap::verify(kRight, *stored), ap::Check::Match);
    EXPECT_EQ(resourceRouteLabel(), "/advanced-settings");
    // The page shows the port the home server really bound, which may differ from the start port.
    EXPECT_EQ(screens::text(win, QStringLiteral("serverPort")), QStringLiteral("Porta: %1").arg(f.home.port()));
    EXPECT_EQ(screens::text(win, QStringLiteral("serverStatus")), "Rodando");
    expectCleanAtBothSizes(win, QStringLiteral("advanced-gate-opened"));

    // Back to the home screen, and in again: now the password is asked for.
    screens::resize(win, screens::kDesktop);
    ASSERT_TRUE(screens::click(win, QStringLiteral("backButton")));
    // Leaving through Back ends the gate, so coming in again must ask for the password.
    screens::settle(600);
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("ProtectedAdvancedSettingsPage")), nullptr);
    EXPECT_EQ(resourceRouteLabel(), "/");
    ASSERT_TRUE(screens::click(win, QStringLiteral("settingsButton")));
    screens::settle(600);
    // With a hash stored, the heading is the locked one and the password field replaces the two
    // choice fields.
    EXPECT_EQ(screens::text(win, QStringLiteral("gateHeading")), "Área Protegida");
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("AdvancedSettingsPage")), nullptr);
    ASSERT_NE(screens::visibleItem(win, QStringLiteral("passwordField")), nullptr);
    expectCleanAtBothSizes(win, QStringLiteral("advanced-gate-locked"));

    // A wrong password: the page stays closed, the field is emptied, the button waits.
    screens::resize(win, screens::kDesktop);
    ASSERT_NO_FATAL_FAILURE(typeInto(win, QStringLiteral("passwordField"), QStringLiteral("abcdefg1234567890123457")));
    ASSERT_TRUE(screens::click(win, QStringLiteral("enterButton")));
    // The message appears only after the background check, hence the wait instead of a fixed
    // settle.
    WAIT_EQ(screens::text(win, QStringLiteral("gateMessage")), QStringLiteral("Senha incorreta!"), 20000);
    EXPECT_EQ(fieldText(win, QStringLiteral("passwordField")), "");
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("AdvancedSettingsPage")), nullptr);
    QQuickItem* enter = screens::visibleItem(win, QStringLiteral("enterButton"));
    ASSERT_NE(enter, nullptr);
    // The gate on the real screen runs on real time. After the first failure the button counts
    // down the 1 s wait and is disabled, and the 5 s wait below is enough for it to come back.
    EXPECT_EQ(enter->property("text").toString(), "Aguarde 1 s");
    EXPECT_FALSE(enter->isEnabled());
    ASSERT_NE(screens::visibleItem(win, QStringLiteral("snackBar")), nullptr);
    EXPECT_EQ(screens::item(win, QStringLiteral("snackBarHost"))->property("current").toString(), "Senha incorreta!");
    expectCleanAtBothSizes(win, QStringLiteral("advanced-gate-wrong"));
    screens::resize(win, screens::kDesktop);

    // The eye shows what is typed; the right password (Enter) opens the settings.
    WAIT_UNTIL(enter->isEnabled(), 5000);
    EXPECT_EQ(enter->property("text").toString(), "Entrar");
    ASSERT_NO_FATAL_FAILURE(typeInto(win, QStringLiteral("passwordField"), kRight));
    QQuickItem* field = screens::visibleItem(win, QStringLiteral("passwordField"));
    // 2 and 0 are the TextInput.Password and TextInput.Normal values named in the messages.
    EXPECT_EQ(field->property("echoMode").toInt(), 2) << "hidden (TextInput.Password)";
    ASSERT_TRUE(screens::click(win, QStringLiteral("passwordFieldEye")));
    EXPECT_EQ(field->property("echoMode").toInt(), 0) << "shown (TextInput.Normal)";
    screens::shoot(win, QStringLiteral("advanced-gate-visible-1280x800"));
    // The eye click took focus, so the field is clicked again to give Return to it.
    ASSERT_TRUE(screens::click(win, QStringLiteral("passwordField")));
    QTest::keyClick(win, Qt::Key_Return);
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("AdvancedSettingsPage")) != nullptr, 20000);
    EXPECT_EQ(resourceRouteLabel(), "/advanced-settings");
    // The store is rebuilt so the password saved here does not reach the next test.
    SettingsStore::resetInstance();
}
