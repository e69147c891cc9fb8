import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// Advanced settings, shown by ProtectedAdvancedSettingsPage once the access password was
// given. For now it shows what the home screen handed over (the local API server's state
// and port).
Page {
    id: page
    objectName: "AdvancedSettingsPage"
    property bool serverRunning: false
    property int port: 0
    signal back()

    background: Rectangle { color: Theme.colors.slate50 }
    header: AppBar {
        title: "Configurações Avançadas"
        subtitle: "Servidor local, registros e atualizações"
        iconName: "admin_panel_settings"
        onBack: page.back()
    }

    AppCard {
        objectName: "serverCard"
        anchors.top: parent.top
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.topMargin: Theme.layout.paddingXXL
        width: Math.min(Theme.layout.contentMaxWidth, page.width - 2 * Theme.layout.pageMargin)
        height: column.implicitHeight + 2 * padding
        ColumnLayout {
            id: column
            width: parent.width
            spacing: Theme.layout.spacerMD
            RowLayout {
                spacing: Theme.layout.hSpacerSM
                AppIcon { name: "dns"; color: Theme.colors.slate800 }
                AppText {
                    Layout.fillWidth: true
                    text: "Servidor da API local"
                    textStyle: Theme.text.bodyLarge
                    font.weight: Font.DemiBold
                }
            }
            RowLayout {
                spacing: Theme.layout.hSpacerSM
                AppChip {
                    objectName: "serverStateChip"
                    iconName: page.serverRunning ? "check_circle" : "cancel"
                    text: page.serverRunning ? "Em execução" : "Parado"
                    textColor: page.serverRunning ? Theme.colors.emerald : Theme.colors.red
                }
                AppText {
                    objectName: "serverPort"
                    Layout.fillWidth: true
                    text: "Porta: " + page.port
                    textStyle: Theme.text.bodySmall
                }
            }
            AppText {
                Layout.fillWidth: true
                text: "As demais configurações avançadas ficam disponíveis nesta tela em uma próxima versão."
                textStyle: Theme.text.caption
            }
        }
    }
}
