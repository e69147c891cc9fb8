#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

class AppContext;
class QQmlApplicationEngine;

// Process-wide notices for the window: toasts and snack bars from any code (controllers,
// the USB device listener, pages that are not on top). The frame shows them; without a
// window they go nowhere.
class Shell : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Shell is reached through AppContext.shell")
public:
    using QObject::QObject;
    static Shell& instance();

    Q_INVOKABLE void showToast(const QString& title, const QString& message, bool isError = false);
    // kind: "success" (green), "error" (red), "warning" (orange) or empty (the plain dark
    // bar); durationMs 0 keeps the usual time.
    Q_INVOKABLE void showSnackBar(const QString& text, const QString& kind = QString(), int durationMs = 0);
    // The add-printer screens' notices, as snack bars: "title: message", and
    // "Impressora Adicionada: message".
    Q_INVOKABLE void addPrinterError(const QString& title, const QString& message);
    Q_INVOKABLE void addPrinterSuccess(const QString& message);
signals:
    void snackBar(const QString& text, const QString& kind, int durationMs);
    void toast(const QString& title, const QString& message, bool isError);
};

// The overlay notification: the information toast (success style) and the error toast.
namespace AppToast {
void show(const QString& title, const QString& message, bool isError = false);
void error(const QString& title, const QString& message);
} // namespace AppToast

// Registers the `Brevindo` QML module's types (once per process).
void registerBrevindoQmlTypes();

// Builds the `MyApp` frame from the `Brevindo` module. The screens reach everything through
// the `AppContext` singleton, which must be built before and outlive the engine.
std::unique_ptr<QQmlApplicationEngine> openMainWindow(AppContext* context);
