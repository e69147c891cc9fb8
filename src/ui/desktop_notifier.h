#pragma once

#include <QDBusConnection>
#include <QString>

// Desktop notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus). Sending never blocks and never
// fails loudly: without a service the notice is only logged.
class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;
    virtual void notify(const QString& title, const QString& body) = 0;

    // The session bus's service; lives as long as the process.
    static DesktopNotifier& session();
};

class DbusDesktopNotifier final : public DesktopNotifier {
public:
    explicit DbusDesktopNotifier(QDBusConnection bus);
    void notify(const QString& title, const QString& body) override;

private:
    QDBusConnection m_bus;
};
