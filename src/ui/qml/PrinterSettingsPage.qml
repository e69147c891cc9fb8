import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// Printer settings and calibration for the default printer, opened from the printer
// queue page. For now it shows which printer the settings belong to.
Page {
    id: page
    objectName: "PrinterSettingsPage"
    property string routeName: "/printer-settings"
    property string printerName
    property string printerAddress

    background: Rectangle { color: Theme.colors.slate50 }
    header: AppBar {
        title: "Configurações da Impressora"
        subtitle: page.printerName
        iconName: "tune"
        onBack: page.StackView.view.pop()
    }
    AppCard {
        anchors.top: parent.top
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.topMargin: Theme.layout.paddingXXL
        width: Math.min(Theme.layout.contentMaxWidth, page.width - 2 * Theme.layout.pageMargin)
        height: column.implicitHeight + 2 * padding
        ColumnLayout {
            id: column
            width: parent.width
            spacing: Theme.layout.spacerSM
            AppText {
                Layout.fillWidth: true
                text: page.printerName
                textStyle: Theme.text.bodyLarge
                font.weight: Font.DemiBold
            }
            AppText {
                Layout.fillWidth: true
                text: "Endereço: " + page.printerAddress
                textStyle: Theme.text.bodySmall
            }
        }
    }
}
