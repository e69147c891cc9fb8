import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// A secondary button with an icon, a title and a line of explanation.
Button {
    id: control
    property string iconName
    property string subtitle
    leftPadding: Theme.buttons.paddingH
    rightPadding: Theme.buttons.paddingH
    topPadding: Theme.buttons.paddingV
    bottomPadding: Theme.buttons.paddingV
    contentItem: RowLayout {
        spacing: Theme.layout.hSpacerMD
        AppIcon { name: control.iconName; color: Theme.colors.slate800 }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            AppText {
                Layout.fillWidth: true
                text: control.text
                textStyle: Theme.text.body
                font.weight: Font.DemiBold
            }
            AppText {
                Layout.fillWidth: true
                text: control.subtitle
                textStyle: Theme.text.caption
                color: Theme.colors.slate500
            }
        }
    }
    background: Rectangle {
        radius: Theme.buttons.radius
        color: control.down ? Theme.colors.slate100 : Theme.buttons.secondary.background
        border.color: Theme.buttons.secondary.border
        border.width: 1
    }
}
