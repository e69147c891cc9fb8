import QtQuick
import Brevindo

// Where toasts appear: top right, below the header bar, newest at the bottom of the
// column; each leaves on its own after its time.
Item {
    id: host
    objectName: "toastHost"
    anchors.fill: parent
    z: 1000

    // The toasts on screen, oldest first.
    property alias count: toasts.count

    function show(title, message, isError) {
        toasts.append({ title: title, message: message, isError: isError === true })
        // Never more than a handful at once: the oldest gives way.
        while (toasts.count > 4)
            toasts.remove(0)
    }

    ListModel { id: toasts }

    Column {
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: Theme.notices.toastTop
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
