#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

class AppContext;
class QQmlApplicationEngine;

// Process-wide notices for the window (snack bars from non-screen code such as the USB
// device listener).
class Shell : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Shell is reached through AppContext.shell")
public:
    using QObject::QObject;
    static Shell& instance();
signals:
    void snackBar(const QString& text);
};

// Registers the `Brevindo` QML module's types (once per process).
void registerBrevindoQmlTypes();

// Builds the `MyApp` frame from the `Brevindo` module. The screens reach everything through
// the `AppContext` singleton, which must be built before and outlive the engine.
std::unique_ptr<QQmlApplicationEngine> openMainWindow(AppContext* context);
