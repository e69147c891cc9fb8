/*
 * Sends desktop notifications as asynchronous Notify calls to the freedesktop notification service
 * on one D-Bus connection, and DesktopNotifier::session hands out a single process-wide instance
 * bound to the session bus. Without a connected bus the notice is only logged as a warning.
 * Otherwise the call goes out with a five-second timeout, and a watcher logs any error reply, so
 * the caller does not wait for the answer.
 */
#include "ui/desktop_notifier.h"

#include "logging/app_logger.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

DbusDesktopNotifier::DbusDesktopNotifier(QDBusConnection bus)
    : m_bus(std::move(bus))
{
}

void DbusDesktopNotifier::notify(const QString& title, const QString& body)
{
    if (!m_bus.isConnected()) {
        AppLogger::w(QStringLiteral("Notificação da área de trabalho sem barramento de sessão: ") + title, QStringLiteral("ui"));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
                                                       QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1:
    // the server's default).
    call << QStringLiteral("Brevindo") << uint(0) << QStringLiteral("printer") << title << body << QStringList() << QVariantMap() << int(-1);
    // The watcher lives on the heap beyond this call. It is its own connection context and removes
    // itself with deleteLater once the reply or the timeout arrives.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, 5000));
    // The title is captured by value because the referenced argument may be gone when the reply
    // comes.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [title](QDBusPendingCallWatcher* w) {
        if (w->isError())
            AppLogger::w(QStringLiteral("Notificação da área de trabalho não entregue (") + title + QStringLiteral("): ") + w->error().message(),
                         QStringLiteral("ui"));
        w->deleteLater();
    });
}

DesktopNotifier& DesktopNotifier::session()
{
    // A function-local static, built on first use and destroyed at process exit.
    static DbusDesktopNotifier notifier(QDBusConnection::sessionBus());
    return notifier;
}
