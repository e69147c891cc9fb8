/*
 * Helpers for driving the application's main window in tests. A Frame builds an AppContext around
 * the home page, the routes and an optional queue controller, opens the window at the desktop
 * size, and stops the home page's API server when it is destroyed. Lookups walk the Qt Quick item
 * tree under the window's content item by objectName in tree order, and most keep only items
 * visible through every ancestor. Clicks and key presses go through QTest at scene coordinates,
 * each followed by a short event-loop settle. Layout checks walk the same tree for cut-off or
 * escaping text and overlapping sibling cards at two window sizes, saving a screenshot of each.
 */
#include "unit/ui/screen_support.h"

#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "support/test_util.h"
#include "ui/app_context.h"
#include "ui/app_window.h"
#include "ui/printer_queue_controller.h"
#include "ui/ui_clock.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace screens {

Window::~Window()
{
    // The engine is released first, so the window and its QML objects go before the rest of
    // Window; pending events are then processed.
    engine.reset();
    QCoreApplication::processEvents();
}

// The window stays null when the engine has no root objects or the first one is not a
// QQuickWindow; the result of the exposure wait is ignored.
Window open(AppContext* context)
{
    Window w;
    w.engine = openMainWindow(context);
    if (!w.engine->rootObjects().isEmpty())
        w.window = qobject_cast<QQuickWindow*>(w.engine->rootObjects().first());
    if (w.window) {
        resize(w.window, kDesktop);
        w.window->show();
        (void)QTest::qWaitForWindowExposed(w.window);
    }
    return w;
}

Frame::Frame(int port, PrinterQueueController* queue)
{
    // The start port is set before the context is built. The queue, created without a parent by
    // quietQueue, is reparented to the context so it is deleted along with it.
    home.setStartPort(port);
    context = std::make_unique<AppContext>(&home, &routes, queue);
    if (queue)
        queue->setParent(context.get());
    w = open(context.get());
    window = w.window;
}

Frame::~Frame()
{
    // Blocks on the coroutine until the home page's API server has stopped.
    QCoro::waitFor(home._stopApiServer());
}

PrinterQueueController* quietQueue(std::function<void(const QString&)> console)
{
    // The controller is created with no parent; Frame takes ownership of it.
    auto* queue = new PrinterQueueController(PrinterService::instance(), UiClock::system(), {}, nullptr);
    queue->setConsole(std::move(console));
    return queue;
}

void freshPrinterService()
{
    // Settings are reset and cleared before the service is recreated, so the new service is
    // initialised only after the settings have been emptied.
    SettingsStore::resetInstance();
    SettingsStore::instance().clear();
    PrinterService::resetInstance();
    PrinterService::instance().initialize();
}

PrinterDevice networkPrinter(const QString& address, const QString& name, const QString& brand, const QString& model)
{
    PrinterDevice p;
    p.name = name;
    p.address = address;
    p.type = PrinterType::network;
    p.brand = brand;
    p.model = model;
    p.isThermal = true;
    return p;
}

QSize minimumSize(QQuickWindow* window)
{
    return window->minimumSize();
}

namespace {

// Walks depth-first, parent before children, with the root included. Results therefore come in
// item tree order, which callers read as list order.
void collect(QQuickItem* root, const QString& name, QList<QQuickItem*>& into)
{
    if (!root)
        return;
    if (root->objectName() == name)
        into.append(root);
    for (QQuickItem* child : root->childItems())
        collect(child, name, into);
}

// An item's own visibility is not enough, since opacity is set per item: every ancestor must be
// visible and have an opacity above 0.01.
bool reallyVisible(const QQuickItem* item)
{
    for (const QQuickItem* i = item; i; i = i->parentItem())
        if (!i->isVisible() || i->opacity() <= 0.01)
            return false;
    return true;
}

QRectF sceneRect(const QQuickItem* item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

QString describe(const QQuickItem* item)
{
    // Falls back to the class name for unnamed items and appends the text when the item has a text
    // property, for use in fault messages.
    const QString name = item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className()) : item->objectName();
    const QVariant t = item->property("text");
    return t.isValid() ? QStringLiteral("%1 \"%2\"").arg(name, t.toString()) : name;
}

// Collects text faults and candidate cards depth-first. The clip rectangle narrows to each
// clipping ancestor's scene rectangle, and window is the whole window, so text must also stay
// inside it.
void walk(QQuickItem* item, const QRectF& clip, QStringList& faults, QList<QQuickItem*>& cards, const QRectF& window,
          bool scrolling = false)
{
    if (!item || !item->isVisible() || item->opacity() <= 0.01)
        return;
    QRectF inner = clip;
    const QRectF rect = sceneRect(item);
    if (item->clip())
        inner = clip.intersected(rect);
    // Inside a scrolling area, content above or below the visible part is reached by
    // scrolling: only running out sideways counts.
    if (item->inherits("QQuickFlickable"))
        scrolling = true;
    // Any item with a cardStyle property and a non-empty box counts as a card for the overlap
    // check in layoutFaults.
    if (item->property("cardStyle").isValid() && rect.width() > 0 && rect.height() > 0)
        cards.append(item);

    const bool isText = item->inherits("QQuickText") && !item->property("text").toString().isEmpty();
    if (isText && rect.width() > 0) {
        if (item->property("truncated").toBool())
            faults << QStringLiteral("cut short: %1").arg(describe(item));
        // What the glyphs cover, not the item's box (a box may be wider than its text).
        const qreal cw = item->property("contentWidth").toReal();
        const qreal ch = item->property("contentHeight").toReal();
        const int align = item->property("horizontalAlignment").toInt();
        // For example, a width of 200 and a contentWidth of 120, centred, give an x0 of 40, so the
        // glyphs span 40..160 within the item.
        qreal x0 = 0;
        if (align & Qt::AlignHCenter)
            x0 = (item->width() - cw) / 2;
        else if (align & Qt::AlignRight)
            x0 = item->width() - cw;
        const QRectF glyphs = item->mapRectToScene(QRectF(x0, 0, cw, std::min(ch, qMax<qreal>(item->height(), ch))));
        // A 1.5 px margin on every side tolerates rounding at the frame's edges.
        QRectF bound = inner.intersected(window).adjusted(-1.5, -1.5, 1.5, 1.5);
        if (scrolling) {
            bound.setTop(-1e9);
            bound.setBottom(1e9);
        }
        if (!bound.contains(glyphs))
            faults << QStringLiteral("outside its frame: %1 at (%2,%3 %4x%5)")
                          .arg(describe(item))
                          .arg(glyphs.x())
                          .arg(glyphs.y())
                          .arg(glyphs.width())
                          .arg(glyphs.height());
    }
    for (QQuickItem* child : item->childItems())
        walk(child, inner, faults, cards, window, scrolling);
}

} // namespace

// Returns the first match in tree order, whether or not it is visible, or null when there is none.
QQuickItem* item(QQuickWindow* window, const QString& objectName)
{
    QList<QQuickItem*> found;
    collect(window->contentItem(), objectName, found);
    return found.isEmpty() ? nullptr : found.first();
}

QQuickItem* visibleItem(QQuickWindow* window, const QString& objectName)
{
    QList<QQuickItem*> found;
    collect(window->contentItem(), objectName, found);
    for (QQuickItem* i : found)
        if (reallyVisible(i))
            return i;
    return nullptr;
}

QString text(QQuickWindow* window, const QString& objectName)
{
    QQuickItem* i = visibleItem(window, objectName);
    // Returns "<missing>" rather than an empty string, so a missing item shows up plainly in a
    // failed comparison.
    return i ? i->property("text").toString() : QStringLiteral("<missing>");
}

bool click(QQuickWindow* window, const QString& objectName)
{
    QQuickItem* i = visibleItem(window, objectName);
    // Fails without clicking when the item is absent, hidden or disabled, or when its centre lies
    // outside the window; clickInView scrolls first.
    if (!i || !i->isEnabled())
        return false;
    const QPointF centre = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
    if (!QRectF(QPointF(0, 0), window->size()).contains(centre))
        return false;
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle(50);
    return true;
}

bool clickAt(QQuickWindow* window, QQuickItem* item, QPointF local)
{
    // Unlike click, this does not check visibility or enabled state; only the mapped point must
    // fall inside the window.
    if (!item)
        return false;
    const QPointF p = item->mapToScene(local);
    if (!QRectF(QPointF(0, 0), window->size()).contains(p))
        return false;
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, p.toPoint());
    settle(50);
    return true;
}

QList<QQuickItem*> visibleItems(QQuickWindow* window, const QString& objectName)
{
    QList<QQuickItem*> found;
    collect(window->contentItem(), objectName, found);
    QList<QQuickItem*> out;
    for (QQuickItem* i : found)
        if (reallyVisible(i))
            out.append(i);
    return out;
}

bool popupOpen(QQuickWindow* window, const QString& objectName)
{
    // Searches the window's QObject children rather than the item tree, and reports whether any
    // match has a true opened property.
    for (QObject* o : window->findChildren<QObject*>(objectName))
        if (o->property("opened").toBool())
            return true;
    return false;
}

QQuickItem* child(QQuickItem* root, const QString& objectName)
{
    QList<QQuickItem*> found;
    collect(root, objectName, found);
    for (QQuickItem* i : found)
        if (reallyVisible(i))
            return i;
    return nullptr;
}

QQuickItem* printerItem(QQuickWindow* window, const QString& list, const QString& address)
{
    // Matches on the address key of each visible item's printer map property.
    for (QQuickItem* i : visibleItems(window, list))
        if (i->property("printer").toMap().value(QStringLiteral("address")).toString() == address)
            return i;
    return nullptr;
}

QString fieldText(QQuickWindow* window, const QString& field)
{
    QQuickItem* i = visibleItem(window, field);
    return i ? i->property("text").toString() : QStringLiteral("<missing>");
}

void scrollTo(QQuickWindow* window, const QString& objectName)
{
    QQuickItem* target = visibleItem(window, objectName);
    if (!target)
        return;
    // Only the nearest Flickable ancestor is scrolled, placing the target a third of the view
    // below its top, clamped to the scrollable range. For example, a target at 900 in a 600-high
    // view with 1400 of content gives 900 - 200 = 700, which lies within 0..800.
    for (QQuickItem* p = target->parentItem(); p; p = p->parentItem()) {
        if (!p->inherits("QQuickFlickable"))
            continue;
        QQuickItem* content = p->property("contentItem").value<QQuickItem*>();
        const qreal y = target->mapToItem(content, QPointF(0, 0)).y();
        const qreal maxY = std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
        p->setProperty("contentY", std::clamp<qreal>(y - p->height() / 3, 0, maxY));
        settle(100);
        return;
    }
}

bool clickInView(QQuickWindow* window, const QString& objectName)
{
    scrollTo(window, objectName);
    return click(window, objectName);
}

void typeInto(QQuickWindow* window, const QString& field, const QString& text)
{
    if (!clickInView(window, field)) {
        ADD_FAILURE() << "cannot click the field " << field.toStdString();
        return;
    }
    // Select-all and delete clear any existing text, then each character is sent as its own key
    // click.
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window, Qt::Key_Delete);
    for (const QChar c : text)
        QTest::keyClick(window, c.toLatin1());
    settle(50);
}

QString snackBar(QQuickWindow* window)
{
    QQuickItem* host = item(window, QStringLiteral("snackBarHost"));
    return host ? host->property("current").toString() : QStringLiteral("<no snack bar host>");
}

QString snackBarTone(QQuickWindow* window)
{
    QQuickItem* host = item(window, QStringLiteral("snackBarHost"));
    return host ? host->property("currentTone").toString() : QStringLiteral("<no snack bar host>");
}

void settle(int ms)
{
    // Keeps processing events for the whole given time, in slices of at most 10 ms, and never
    // returns early.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

void resize(QQuickWindow* window, QSize size)
{
    // The content item is sized along with the window, then events settle before returning.
    window->resize(size);
    window->contentItem()->setSize(size);
    settle(100);
}

QStringList layoutFaults(QQuickWindow* window)
{
    QStringList faults;
    QList<QQuickItem*> cards;
    const QRectF bounds(QPointF(0, 0), window->size());
    walk(window->contentItem(), bounds, faults, cards, bounds);
    // Cards are compared pairwise. Nested cards and cards with different parents are skipped, and
    // overlaps of 1 px or less in either direction are ignored.
    for (int a = 0; a < cards.size(); ++a) {
        for (int b = a + 1; b < cards.size(); ++b) {
            if (cards[a]->isAncestorOf(cards[b]) || cards[b]->isAncestorOf(cards[a]))
                continue;
            if (cards[a]->parentItem() != cards[b]->parentItem())
                continue;
            const QRectF overlap = sceneRect(cards[a]).intersected(sceneRect(cards[b]));
            if (overlap.width() > 1 && overlap.height() > 1)
                faults << QStringLiteral("cards overlap: %1 and %2").arg(describe(cards[a]), describe(cards[b]));
        }
    }
    return faults;
}

QString shoot(QQuickWindow* window, const QString& name)
{
    // Screenshots go to a screenshots directory beside the binaries' directory, which is created
    // when missing; a file of the same name is overwritten.
    const QString dir = testutil::binDir() + QStringLiteral("/../screenshots");
    QDir().mkpath(dir);
    const QString path = QDir::cleanPath(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    window->grabWindow().save(path);
    return path;
}

QStringList checkAtBothSizes(QQuickWindow* window, const QString& name)
{
    QStringList faults;
    // Checks at kDesktop and then at the window's minimum size, prefixing each fault with the name
    // and size and saving a screenshot per size. The original size is restored afterwards.
    const QSize original = window->size();
    const struct {
        QSize size;
        const char* suffix;
    } sizes[] = {{kDesktop, "-1280x800"}, {minimumSize(window), "-min"}};
    for (const auto& s : sizes) {
        resize(window, s.size);
        settle(200);
        for (const QString& f : layoutFaults(window))
            faults << QStringLiteral("%1 at %2x%3: %4").arg(name).arg(s.size.width()).arg(s.size.height()).arg(f);
        shoot(window, name + QLatin1String(s.suffix));
    }
    resize(window, original);
    return faults;
}

void expectLaidOut(QQuickWindow* window, const QString& name)
{
    // All faults are joined into one failure message, one per line, and the test then continues.
    const QStringList faults = checkAtBothSizes(window, name);
    EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
}

} // namespace screens
