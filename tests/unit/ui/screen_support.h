#pragma once

// Driving the real QML window in tests: open the frame offscreen, resize it, click and
// type on it, find items by objectName, check the layout and keep screenshots.
#include "printers/printer_device.h"
#include "ui/home_controller.h"
#include "ui/route_label.h"

#include <QPointF>
#include <QSize>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class AppContext;
class PrinterQueueController;
class QQmlApplicationEngine;
class QQuickItem;
class QQuickWindow;

namespace screens {

// The sizes every state is checked at: the usual desktop and the window's minimum.
inline const QSize kDesktop{1280, 800};
QSize minimumSize(QQuickWindow* window);

struct Window {
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
    Window() = default;
    Window(Window&&) = default;
    Window& operator=(Window&&) = default;
    ~Window();
};
// Opens the `MyApp` frame for an installed context; nullptr window when loading failed.
Window open(AppContext* context);

// The window as the program opens it: the home screen (its API server from `port`), the
// route observer and the queue page, on the shared printer service. Closing it stops the
// API server.
struct Frame {
    HomeController home;
    ResourceRouteObserver routes;
    std::unique_ptr<AppContext> context;
    Window w;
    QQuickWindow* window = nullptr;
    // `queue` (the context takes it): the queue page's controller; by default the
    // context's own.
    explicit Frame(int port, PrinterQueueController* queue = nullptr);
    ~Frame();
};
// A queue page controller on the shared printer service and the system clock, with no
// desktop notices; its console lines go to `console` (dropped when there is none).
PrinterQueueController* quietQueue(std::function<void(const QString&)> console = {});
// An empty settings store and a fresh, initialised printer service behind the shared
// instances.
void freshPrinterService();
// A thermal network printer record, for the printer simulator at `address`.
PrinterDevice networkPrinter(const QString& address, const QString& name, const QString& brand, const QString& model);

QQuickItem* item(QQuickWindow* window, const QString& objectName);
// The first visible item with this objectName.
QQuickItem* visibleItem(QQuickWindow* window, const QString& objectName);
QString text(QQuickWindow* window, const QString& objectName);
// Clicks the centre of a visible item; false when there is none or it is off screen.
bool click(QQuickWindow* window, const QString& objectName);
// Clicks an item at a point of its own coordinates.
bool clickAt(QQuickWindow* window, QQuickItem* item, QPointF local);
// Visible items with this objectName.
QList<QQuickItem*> visibleItems(QQuickWindow* window, const QString& objectName);
// Whether the popup (dialog) with this objectName is open.
bool popupOpen(QQuickWindow* window, const QString& objectName);
// The first visible descendant of `root` with this objectName.
QQuickItem* child(QQuickItem* root, const QString& objectName);
// The item of a printer list (by its objectName) showing the printer at `address`.
QQuickItem* printerItem(QQuickWindow* window, const QString& list, const QString& address);
// A text field's text; "<missing>" when it is not shown.
QString fieldText(QQuickWindow* window, const QString& field);
// Scrolls the page holding the item so that it is in view, as the operator would.
void scrollTo(QQuickWindow* window, const QString& objectName);
// Scrolls to the item and clicks it.
bool clickInView(QQuickWindow* window, const QString& objectName);
// Clicks a field and replaces what it holds by typing `text` (a test failure when the
// field cannot be clicked).
void typeInto(QQuickWindow* window, const QString& field, const QString& text);
// The snack bar shown now (empty when none) and its tone ("success", "error", ...).
QString snackBar(QQuickWindow* window);
QString snackBarTone(QQuickWindow* window);
// Lets bindings, layouts and animations settle for `ms` of real time.
void settle(int ms = 150);
void resize(QQuickWindow* window, QSize size);

// What is wrong with the visible layout: texts cut short (elided or running outside the
// window or their clipping parent), and cards (AppCard) that overlap a sibling card.
QStringList layoutFaults(QQuickWindow* window);

// Saves the window as <build>/screenshots/<name>.png and answers the path.
QString shoot(QQuickWindow* window, const QString& name);
// At the desktop size and at the minimum size: no layout faults, and one screenshot each
// (<name>-1280x800.png, <name>-min.png). Returns the faults, empty when none.
QStringList checkAtBothSizes(QQuickWindow* window, const QString& name);
// checkAtBothSizes as a test check: a (non-fatal) failure listing the faults.
void expectLaidOut(QQuickWindow* window, const QString& name);

} // namespace screens
