import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// Raised button in one of the shared button styles ("primary", "secondary", "success",
// "error"), with an optional leading icon and a busy spinner in place of the icon.
Button {
    id: control
    property string variant: "primary"
    property string iconName
    property bool busy: false
    readonly property QtObject buttonStyle: Theme.buttons.style(variant)

    leftPadding: Theme.buttons.paddingH
    rightPadding: Theme.buttons.paddingH
    topPadding: Theme.buttons.paddingV
    bottomPadding: Theme.buttons.paddingV
    font.family: Theme.fontFamily
    font.pixelSize: Theme.text.body.size - 1
    font.weight: Font.DemiBold
    hoverEnabled: true

    contentItem: RowLayout {
        spacing: Theme.layout.hSpacerSM
        Item {
            Layout.alignment: Qt.AlignVCenter
            visible: control.iconName !== "" || control.busy
            implicitWidth: Theme.buttons.iconSize
            implicitHeight: Theme.buttons.iconSize
            AppIcon {
                anchors.centerIn: parent
                visible: !control.busy
                name: control.iconName
                size: Theme.buttons.iconSize
                color: control.buttonStyle.foreground
            }
            BusyIndicator {
                anchors.fill: parent
                visible: control.busy
                running: control.busy
                padding: 0
            }
        }
        Text {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            text: control.text
            font: control.font
            color: control.buttonStyle.foreground
            horizontalAlignment: control.iconName !== "" || control.busy ? Text.AlignLeft : Text.AlignHCenter
            elide: Text.ElideRight
        }
    }

    background: Item {
        implicitHeight: 44
        Shadow {
            visible: control.buttonStyle.elevation > 0 && control.enabled
            shadows: [{ opacity: 0.12, dx: 0, dy: 1, blur: 3 }]
            radius: Theme.buttons.radius
        }
        Rectangle {
            anchors.fill: parent
            radius: Theme.buttons.radius
            color: control.buttonStyle.background
            border.color: control.buttonStyle.border
            border.width: control.buttonStyle.border.a > 0 ? 1 : 0
            opacity: control.enabled ? 1 : 0.45
            Rectangle {
                // Hover and press feedback over the background colour.
                anchors.fill: parent
                radius: parent.radius
                color: control.buttonStyle.foreground
                opacity: control.down ? 0.16 : control.hovered ? 0.08 : 0
            }
        }
    }
}
