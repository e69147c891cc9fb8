import QtQuick
import QtQuick.Layouts
import Brevindo

// One overlay notification: title and message in the success style, or the error style.
// It closes itself after the notices' duration, or when its close button is pressed.
Item {
    id: toast
    property string title
    property string message
    property bool isError: false
    property int duration: Theme.notices.toastDuration
    signal dismissed()

    implicitWidth: Theme.notices.toastWidth
    implicitHeight: content.implicitHeight + 2 * Theme.layout.paddingLG

    Shadow { shadows: Theme.cards.elevated.shadows; radius: Theme.cards.radius }
    Rectangle {
        anchors.fill: parent
        radius: Theme.cards.radius
        color: toast.isError ? Theme.colors.redSoft : Theme.colors.emeraldSoft
        border.color: toast.isError ? Theme.colors.red : Theme.colors.emerald
        border.width: 1
    }
    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: Theme.layout.paddingLG
        spacing: Theme.layout.hSpacerMD
        AppIcon {
            Layout.alignment: Qt.AlignTop
            name: toast.isError ? "error" : "check_circle"
            color: toast.isError ? Theme.colors.red : Theme.colors.emerald
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: Theme.layout.spacerXS
            AppText {
                objectName: "toastTitle"
                Layout.fillWidth: true
                text: toast.title
                textStyle: Theme.text.body
                font.weight: Font.DemiBold
            }
            AppText {
                objectName: "toastMessage"
                Layout.fillWidth: true
                text: toast.message
                textStyle: Theme.text.caption
                color: Theme.colors.slate500
                visible: text !== ""
            }
        }
        AppIcon {
            Layout.alignment: Qt.AlignTop
            name: "close"
            size: 18
            color: Theme.colors.slate400
            TapHandler { onTapped: toast.dismissed() }
        }
    }
    Timer {
        running: true
        interval: toast.duration
        onTriggered: toast.dismissed()
    }
}
