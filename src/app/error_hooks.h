#pragma once

#include <QGuiApplication>

// An application object that reports, instead of propagating, anything a slot, timer or
// event handler throws: the failure is logged in category "crash" and the loop goes on.
class GuardedApplication : public QGuiApplication {
public:
    using QGuiApplication::QGuiApplication;
    bool notify(QObject* receiver, QEvent* event) override;
};

// Installs the framework hook (Qt's critical messages), the platform hook (terminate)
// and the guarded zone's clean-up: stop the resource monitor and dispose the log.
void installErrorHooks();
