import QtQuick
import QtQuick.Controls.Basic
import Brevindo

// Overlay notification with a title and a message; success or error style. Hides by itself.
Popup {
    id: toast
    property string title
    property string message
    property bool isError: false

    function show(t, m, err) {
        title = t
        message = m
        isError = err === true
        open()
        hideTimer.restart()
    }

    // Top right, below the header bar, so the header stays readable.
    x: parent ? parent.width - width - 16 : 0
    y: 76
    width: Math.min(480, parent ? parent.width - 32 : 480)
    padding: 16
    closePolicy: Popup.NoAutoClose
    background: Rectangle {
        radius: 12
        color: toast.isError ? "#FEF2F2" : "#ECFDF5"
        border.color: toast.isError ? Theme.error : Theme.success
        border.width: 1
    }
    contentItem: Row {
        spacing: 12
        Text {
            text: toast.isError ? "error" : "check_circle"
            font.family: Theme.iconFamily
            font.pixelSize: 24
            color: toast.isError ? Theme.error : Theme.success
        }
        Column {
            spacing: 2
            width: toast.width - 80
            Text {
                objectName: "toastTitle"
                text: toast.title
                font.family: Theme.fontFamily
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: Theme.textPrimary
                width: parent.width
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "toastMessage"
                text: toast.message
                font.family: Theme.fontFamily
                font.pixelSize: 14
                color: Theme.textSecondary
                width: parent.width
                wrapMode: Text.Wrap
            }
        }
    }
    Timer {
        id: hideTimer
        interval: 4000
        onTriggered: toast.close()
    }
}
