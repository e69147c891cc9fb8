#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QQmlApplicationEngine;
class HomeController;
class ResourceRouteObserver;

// Process-wide notices for the window (snack bars from non-screen code such as the USB
// device listener).
class Shell : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    static Shell& instance();
signals:
    void snackBar(const QString& text);
};

// Builds the `MyApp` frame. The engine owns the QML objects; the controllers must
// outlive it.
std::unique_ptr<QQmlApplicationEngine> openMainWindow(HomeController* home, ResourceRouteObserver* routes);
