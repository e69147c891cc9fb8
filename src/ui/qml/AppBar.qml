import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// Top bar of a screen opened over the home screen: back button, icon, title, subtitle.
Rectangle {
    id: bar
    property string title
    property string subtitle
    property string iconName: "settings"
    // The icon on a light rounded box instead of bare.
    property bool iconBoxed: false
    property color background: Theme.colors.white
    property color foreground: Theme.colors.slate900
    signal back()
    implicitHeight: Theme.layout.headerHeight
    color: background
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: Theme.colors.slate200
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: Theme.layout.paddingLG
        anchors.rightMargin: Theme.layout.paddingLG
        spacing: Theme.layout.hSpacerMD
        ToolButton {
            objectName: "backButton"
            Layout.preferredWidth: Theme.layout.headerButton
            Layout.preferredHeight: Theme.layout.headerButton
            contentItem: AppIcon { name: "arrow_back"; size: 22; color: bar.foreground }
            background: Rectangle {
                radius: Theme.layout.radiusMD
                color: parent.down ? Theme.colors.slate200 : parent.hovered ? Theme.colors.slate100 : "transparent"
            }
            onClicked: bar.back()
        }
        Rectangle {
            implicitWidth: bar.iconBoxed ? 40 : 22
            implicitHeight: bar.iconBoxed ? 40 : 22
            radius: Theme.layout.radiusMD
            color: bar.iconBoxed ? Theme.colors.slate100 : "transparent"
            AppIcon { anchors.centerIn: parent; name: bar.iconName; size: 22; color: bar.foreground }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            AppText {
                objectName: "appBarTitle"
                Layout.fillWidth: true
                text: bar.title
                textStyle: Theme.text.body
                font.weight: Font.DemiBold
                color: bar.foreground
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
            }
            AppText {
                Layout.fillWidth: true
                visible: bar.subtitle !== ""
                text: bar.subtitle
                textStyle: Theme.text.caption
                color: bar.foreground
                opacity: 0.8
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
            }
        }
    }
}
