import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// The update banner over the bottom edge of the window, above whichever page is shown:
// icon, title, the updater's message and, while downloading or installing, a bar and the
// percentage.
Rectangle {
    id: banner
    objectName: "updateBanner"
    property UpdateBanner info: AppContext.updateBanner
    readonly property color accent: {
        switch (info.kind) {
        case "installing": return Theme.colors.orange
        case "completed": return Theme.colors.emerald
        case "error": return Theme.colors.red
        default: return Theme.colors.blue
        }
    }
    readonly property string iconName: {
        switch (info.kind) {
        case "installing": return "install_desktop"
        case "completed": return "check_circle"
        case "error": return "error"
        default: return "download"
        }
    }
    visible: info.visible
    anchors.left: parent.left
    anchors.right: parent.right
    anchors.bottom: parent.bottom
    height: content.implicitHeight + 2 * Theme.layout.spacerMD
    color: accent
    z: 900

    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: Theme.layout.paddingLG
        anchors.rightMargin: Theme.layout.paddingLG
        spacing: Theme.layout.hSpacerMD
        AppIcon {
            name: banner.iconName
            color: Theme.colors.white
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            AppText {
                objectName: "updateBannerTitle"
                Layout.fillWidth: true
                text: banner.info.title
                textStyle: Theme.text.body
                font.weight: Font.DemiBold
                color: Theme.colors.white
            }
            AppText {
                objectName: "updateBannerMessage"
                Layout.fillWidth: true
                text: banner.info.message
                textStyle: Theme.text.caption
                color: Theme.colors.white
                visible: text !== ""
            }
            ProgressBar {
                objectName: "updateBannerBar"
                Layout.fillWidth: true
                Layout.topMargin: Theme.layout.spacerXS
                visible: banner.info.showsProgress
                from: 0
                to: 1
                value: banner.info.fraction
                background: Rectangle {
                    implicitHeight: 6
                    radius: 3
                    color: Theme.colors.white
                    opacity: 0.35
                }
                contentItem: Item {
                    implicitHeight: 6
                    Rectangle {
                        width: parent.width * banner.info.fraction
                        height: parent.height
                        radius: 3
                        color: Theme.colors.white
                    }
                }
            }
        }
        AppText {
            objectName: "updateBannerPercent"
            visible: banner.info.showsProgress
            text: banner.info.percentText
            textStyle: Theme.text.bodyLarge
            font.weight: Font.DemiBold
            color: Theme.colors.white
            wrapMode: Text.NoWrap
        }
    }
}
