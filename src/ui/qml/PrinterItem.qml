import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// One printer of the setup screen's lists: radio button, icon, title, model and address
// lines, the tag, and the item's action (remove, or set up a USB printer).
Rectangle {
    id: item
    property var printer: ({})
    signal picked()
    signal removeRequested()
    signal setupRequested()

    implicitHeight: row.implicitHeight + 2 * Theme.layout.spacerMD
    radius: Theme.layout.radiusMD
    color: printer.selected ? Theme.colors.slate50 : Theme.colors.white
    border.color: printer.selected ? Theme.colors.slate300 : Theme.colors.slate100
    border.width: 1

    TapHandler { onTapped: item.picked() }

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: Theme.layout.spacerSM
        anchors.rightMargin: Theme.layout.paddingLG
        spacing: Theme.layout.hSpacerMD
        RadioButton {
            objectName: "printerRadio"
            checked: item.printer.selected === true
            onClicked: item.picked()
        }
        Item {
            implicitWidth: 40
            implicitHeight: 40
            PrinterIconView { anchors.fill: parent; size: 40; icon: item.printer.icon || ({}) }
            Rectangle {
                visible: item.printer.selected === true
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                width: 14
                height: 14
                radius: 7
                color: Theme.colors.emerald
                border.color: Theme.colors.white
                border.width: 2
                ToolTip.visible: badgeHover.hovered
                ToolTip.text: "Impressora padrão"
                HoverHandler { id: badgeHover }
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            AppText {
                objectName: "printerItemTitle"
                Layout.fillWidth: true
                text: item.printer.title || ""
                textStyle: Theme.text.body
                font.weight: Font.DemiBold
            }
            AppText {
                Layout.fillWidth: true
                visible: (item.printer.modelLine || "") !== ""
                text: item.printer.modelLine || ""
                textStyle: Theme.text.caption
                color: Theme.colors.slate500
            }
            AppText {
                Layout.fillWidth: true
                text: item.printer.addressLine || ""
                textStyle: Theme.text.caption
                color: Theme.colors.slate500
            }
        }
        AppChip {
            visible: (item.printer.tag || "") !== ""
            text: item.printer.tag || ""
        }
        ToolButton {
            objectName: "removePrinterButton"
            visible: item.printer.canRemove === true
            contentItem: AppIcon { name: "delete_outline"; size: 20; color: Theme.colors.red }
            background: Rectangle {
                implicitWidth: 36
                implicitHeight: 36
                radius: Theme.layout.radiusMD
                color: parent.down ? Theme.colors.redSoft : parent.hovered ? Theme.colors.slate100 : "transparent"
            }
            ToolTip.visible: hovered
            ToolTip.text: "Remover impressora"
            onClicked: item.removeRequested()
        }
        AppButton {
            objectName: "setupUsbButton"
            visible: item.printer.type === "usb" && item.printer.canRemove !== true
            variant: "secondary"
            text: "Selecionar Impressora"
            onClicked: item.setupRequested()
        }
    }
}
