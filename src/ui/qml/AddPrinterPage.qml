import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// Adding a printer by hand (network address or USB port). It returns no printer yet;
// the command line adds network printers meanwhile.
Page {
    id: page
    objectName: "AddPrinterPage"
    property string routeName: "/add-printer"
    property bool usb: false
    background: Rectangle { color: Theme.colors.slate50 }
    header: AppBar {
        title: page.usb ? "Dispositivo USB" : "Impressora de Rede"
        subtitle: page.usb ? "Adicionar por porta USB" : "Adicionar por IP ou hostname"
        iconName: page.usb ? "usb" : "lan"
        onBack: page.StackView.view.pop()
    }
    AppCard {
        anchors.top: parent.top
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.topMargin: Theme.layout.paddingXXL
        width: Math.min(Theme.layout.contentMaxWidth, page.width - 2 * Theme.layout.pageMargin)
        height: text.implicitHeight + 2 * padding
        AppText {
            id: text
            width: parent.width
            text: page.usb
                ? "Conecte a impressora e use \"Atualizar\" na lista de dispositivos USB."
                : "Para adicionar uma impressora de rede sem a descoberta automática, use: brevindo printers add-network IP PORTA --name NOME"
            textStyle: Theme.text.bodySmall
        }
    }
}
