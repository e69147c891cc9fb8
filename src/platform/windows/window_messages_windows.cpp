// The window procedure's messages, through Qt's native event filter.
#include "platform/window_messages.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>

#include <windows.h>

#include <memory>

namespace platform {
namespace {

class WindowMessageFilter final : public QAbstractNativeEventFilter {
public:
    WindowMessageHook hook;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override
    {
        if (!hook || eventType != "windows_generic_MSG")
            return false;
        const MSG* msg = static_cast<const MSG*>(message);
        // Only top-level windows: their messages are the ones device broadcasts reach.
        if (!msg->hwnd || GetAncestor(msg->hwnd, GA_ROOT) != msg->hwnd)
            return false;
        return hook(msg->hwnd, msg->message, static_cast<quintptr>(msg->wParam), static_cast<qintptr>(msg->lParam), result);
    }
};

} // namespace

void installWindowMessageHook(WindowMessageHook hook)
{
    static WindowMessageFilter* filter = nullptr;
    if (!filter) {
        filter = new WindowMessageFilter; // lives as long as the process
        QCoreApplication::instance()->installNativeEventFilter(filter);
    }
    filter->hook = std::move(hook);
}

} // namespace platform
