#pragma once

// Driving the real QML window in tests: open the frame offscreen, resize it, click and
// type on it, find items by objectName, check the layout and keep screenshots.
#include <QPointF>
#include <QSize>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class AppContext;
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

} // namespace screens
