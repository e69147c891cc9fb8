import QtQuick
import Brevindo

// Where toasts appear: bottom right, above the snack bar and the update banner (the top
// right belongs to the image preview), newest at the bottom; each leaves on its own after
// its time.
Item {
    id: host
    objectName: "toastHost"
    anchors.fill: parent
    z: 1000

    // The toasts on screen, oldest first.
    property alias count: toasts.count
    // Height kept free at the bottom of the window (banner, snack bar).
    property real bottomInset: 0

    function show(title, message, isError) {
        toasts.append({ title: title, message: message, isError: isError === true })
        // Never more than a handful at once: the oldest gives way.
        while (toasts.count > 4)
            toasts.remove(0)
    }

    ListModel { id: toasts }

    Column {
        anchors.bottom: parent.bottom
        anchors.right: parent.right
        anchors.bottomMargin: host.bottomInset + Theme.layout.paddingLG
        anchors.rightMargin: Theme.layout.paddingLG
        spacing: Theme.layout.spacerSM
        Repeater {
            model: toasts
            AppToast {
                objectName: "toast"
                required property int index
                required property var model
                title: model.title
                message: model.message
                isError: model.isError
                width: Math.min(Theme.notices.toastWidth, host.width - 2 * Theme.layout.paddingLG)
                onDismissed: toasts.remove(index)
            }
        }
    }
}
