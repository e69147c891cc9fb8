import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import Brevindo

// Advanced settings, shown by ProtectedAdvancedSettingsPage once the access password was
// given: a scrolling column of cards (API server, cluster, logs, version, printer, updates,
// data). The logic lives in AppContext.advanced; the server card follows the home screen's
// server as it starts and stops.
Page {
    id: page
    objectName: "AdvancedSettingsPage"
    readonly property QtObject controller: AppContext.advanced
    signal back()
    // "Ver informações da versão": whoever shows the About screen listens here.
    signal aboutRequested()

    Component.onCompleted: controller.begin()
    Component.onDestruction: controller.end()

    background: Rectangle { color: Theme.colors.slate50 }
    header: AppBar {
        title: "Configurações Avançadas"
        subtitle: "Servidor local, registros e atualizações"
        iconName: "admin_panel_settings"
        onBack: page.back()
    }

    Connections {
        target: page.controller
        function onNotice(text, kind, durationMs) { AppContext.shell.showSnackBar(text, kind, durationMs) }
        function onLogsDestinationRequested(suggestedName, folder) {
            saveLogsDialog.currentFolder = folder
            saveLogsDialog.selectedFile = folder + "/" + suggestedName
            saveLogsDialog.open()
        }
        function onDataCleared() { clearedDialog.open() }
    }

    // A card's heading: icon and title.
    component CardHeading: RowLayout {
        property alias iconName: headingIcon.name
        property alias iconColor: headingIcon.color
        property alias text: headingText.text
        Layout.fillWidth: true
        spacing: Theme.layout.hSpacerSM
        AppIcon { id: headingIcon; color: Theme.colors.slate800 }
        AppText {
            id: headingText
            Layout.fillWidth: true
            textStyle: Theme.text.bodyLarge
            font.weight: Font.DemiBold
        }
    }
    component CardText: AppText {
        Layout.fillWidth: true
        textStyle: Theme.text.bodySmall
    }
    // Selectable text (addresses and commands the operator copies).
    component SelectableText: TextEdit {
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.WrapAnywhere
        font.family: Theme.fontFamily
        font.pixelSize: Theme.text.body.size
        color: Theme.colors.slate900
        selectionColor: Theme.colors.blue
    }
    Flickable {
        id: flick
        objectName: "advancedScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: cards.implicitHeight + 2 * Theme.layout.paddingXXL
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        ColumnLayout {
            id: cards
            x: (flick.width - width) / 2
            y: Theme.layout.paddingXXL
            width: Math.min(Theme.layout.contentMaxWidth, flick.width - 2 * Theme.layout.pageMargin)
            spacing: Theme.layout.spacerLG

            // 1. The home screen's API server.
            AppCard {
                objectName: "serverCard"
                Layout.fillWidth: true
                Layout.preferredHeight: serverColumn.implicitHeight + 2 * padding
                ColumnLayout {
                    id: serverColumn
                    width: parent.width
                    spacing: Theme.layout.spacerMD
                    CardHeading {
                        iconName: page.controller.serverRunning ? "cloud_done" : "cloud_off"
                        iconColor: page.controller.serverRunning ? Theme.colors.emerald : Theme.colors.red
                        text: "Servidor API"
                    }
                    RowLayout {
                        spacing: 0
                        AppText { text: "Status: "; textStyle: Theme.text.body }
                        AppText {
                            objectName: "serverStatus"
                            text: page.controller.serverRunning ? "Rodando" : "Parado"
                            textStyle: Theme.text.body
                            font.weight: Font.DemiBold
                            color: page.controller.serverRunning ? Theme.colors.emerald : Theme.colors.red
                        }
                    }
                    AppText {
                        objectName: "serverPort"
                        visible: page.controller.serverRunning
                        text: "Porta: " + page.controller.port
                        textStyle: Theme.text.body
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        visible: page.controller.serverRunning
                        spacing: 0
                        AppText { text: "URL: "; textStyle: Theme.text.body }
                        SelectableText {
                            objectName: "serverUrl"
                            Layout.fillWidth: true
                            text: page.controller.serverUrl
                            color: Theme.colors.blue
                        }
                    }
                    AppButton {
                        objectName: "serverToggleButton"
                        variant: page.controller.serverRunning ? "error" : "success"
                        iconName: page.controller.serverRunning ? "stop" : "play_arrow"
                        text: page.controller.serverRunning ? "Parar" : "Iniciar"
                        busy: page.controller.serverBusy
                        enabled: !page.controller.serverBusy
                        onClicked: page.controller.toggleServer()
                    }
                    AppText {
                        Layout.topMargin: Theme.layout.spacerSM
                        text: "Endpoints Disponíveis:"
                        textStyle: Theme.text.body
                        font.weight: Font.DemiBold
                    }
                    // The rows sit in a plain Column with heights of their own: a Layout would
                    // place delegates made after its first pass with the sizes they had
                    // then, and rows ran into each other and into the usage example.
                    Column {
                        id: endpointList
                        objectName: "endpointList"
                        Layout.fillWidth: true
                        spacing: 6
                        Repeater {
                            model: page.controller.endpoints
                            delegate: Item {
                                id: row
                                objectName: "endpointRow"
                                required property var modelData
                                readonly property int gap: Theme.layout.hSpacerSM
                                // Too narrow for the description beside the path: it goes under it.
                                readonly property bool stacked: width < badge.width + path.implicitWidth + 2 * gap + 160
                                width: endpointList.width
                                height: stacked ? badge.height + 2 + description.implicitHeight
                                                : Math.max(badge.height, path.implicitHeight, description.implicitHeight)
                                Rectangle {
                                    id: badge
                                    width: 52
                                    height: methodText.implicitHeight + 6
                                    radius: 4
                                    color: Theme.withAlpha(row.modelData.color, 0.10)
                                    border.color: Theme.withAlpha(row.modelData.color, 0.30)
                                    Text {
                                        id: methodText
                                        objectName: "endpointMethod"
                                        anchors.centerIn: parent
                                        text: row.modelData.method
                                        font.family: Theme.fontFamily
                                        font.pixelSize: 11
                                        font.bold: true
                                        color: row.modelData.color
                                    }
                                }
                                AppText {
                                    id: path
                                    objectName: "endpointPath"
                                    x: badge.width + row.gap
                                    anchors.verticalCenter: badge.verticalCenter
                                    width: Math.min(implicitWidth, row.width - x)
                                    text: row.modelData.path
                                    textStyle: Theme.text.bodySmall
                                    font.family: "monospace"
                                    color: Theme.colors.slate900
                                    wrapMode: Text.WrapAnywhere
                                }
                                AppText {
                                    id: description
                                    objectName: "endpointDescription"
                                    x: row.stacked ? path.x : path.x + path.width + row.gap
                                    y: row.stacked ? badge.height + 2 : (badge.height - Math.min(implicitHeight, badge.height)) / 2
                                    width: row.width - x
                                    text: row.modelData.description
                                    textStyle: Theme.text.caption
                                    color: Theme.colors.slate500
                                }
                            }
                        }
                    }
                    AppText {
                        Layout.topMargin: Theme.layout.spacerSM
                        text: "Exemplo de Uso:"
                        textStyle: Theme.text.body
                        font.weight: Font.DemiBold
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.preferredHeight: usage.implicitHeight + 2 * Theme.layout.spacerMD
                        radius: Theme.layout.radiusSM
                        color: Theme.colors.slate100
                        SelectableText {
                            id: usage
                            objectName: "usageExample"
                            anchors.fill: parent
                            anchors.margins: Theme.layout.spacerMD
                            text: page.controller.usageExample
                            font.family: "monospace"
                            font.pixelSize: 12
                        }
                    }
                }
            }

            // 2. The default printer's cluster.
            ClusterCard {
                Layout.fillWidth: true
                Layout.preferredHeight: implicitHeight
                serverRunning: page.controller.serverRunning
                port: page.controller.port
            }

            // 3. Logs.
            AppCard {
                objectName: "logsCard"
                Layout.fillWidth: true
                Layout.preferredHeight: logsColumn.implicitHeight + 2 * padding
                ColumnLayout {
                    id: logsColumn
                    width: parent.width
                    spacing: Theme.layout.spacerMD
                    CardHeading { iconName: "description"; text: "Logs do Aplicativo" }
                    CardText { text: "Faça o download dos arquivos de logs para análise ou suporte." }
                    AppButton {
                        objectName: "downloadLogsButton"
                        iconName: "download"
                        text: "Baixar logs"
                        busy: page.controller.exportingLogs
                        enabled: !page.controller.exportingLogs
                        onClicked: page.controller.downloadLogs()
                    }
                }
            }

            // 4. Version.
            AppCard {
                objectName: "versionCard"
                Layout.fillWidth: true
                Layout.preferredHeight: versionColumn.implicitHeight + 2 * padding
                ColumnLayout {
                    id: versionColumn
                    width: parent.width
                    spacing: Theme.layout.spacerMD
                    CardHeading { iconName: "info"; text: "Informações da Versão" }
                    CardText { text: "Consulte informações detalhadas sobre a versão atual do aplicativo." }
                    AppButton {
                        objectName: "aboutButton"
                        variant: "secondary"
                        iconName: "info"
                        text: "Ver informações da versão"
                        onClicked: page.aboutRequested()
                    }
                }
            }

            // 5. Default printer.
            AppCard {
                objectName: "printerCard"
                Layout.fillWidth: true
                Layout.preferredHeight: printerColumn.implicitHeight + 2 * padding
                ColumnLayout {
                    id: printerColumn
                    width: parent.width
                    spacing: Theme.layout.spacerMD
                    CardHeading { iconName: "print"; text: "Configurações de Impressora" }
                    CardText { text: "Gerencie as configurações da impressora padrão." }
                    AppButton {
                        objectName: "clearPrinterButton"
                        variant: "error"
                        iconName: "delete"
                        text: "Limpar Impressora Padrão"
                        onClicked: clearPrinterDialog.open()
                    }
                }
            }

            // 6. Updates.
            AppCard {
                objectName: "updatesCard"
                Layout.fillWidth: true
                Layout.preferredHeight: updatesColumn.implicitHeight + 2 * padding
                ColumnLayout {
                    id: updatesColumn
                    width: parent.width
                    spacing: Theme.layout.spacerMD
                    CardHeading { iconName: "system_update"; text: "Configurações de Atualização" }
                    CardText { text: "Configure como o aplicativo deve lidar com atualizações automáticas." }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: Theme.layout.hSpacerMD
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            AppText { Layout.fillWidth: true; text: "Instalação Automática"; textStyle: Theme.text.body; font.weight: Font.DemiBold }
                            AppText {
                                objectName: "autoInstallSubtitle"
                                Layout.fillWidth: true
                                text: page.controller.autoInstall ? "Atualizações serão instaladas automaticamente"
                                                                  : "Será solicitada confirmação antes de instalar"
                                textStyle: Theme.text.caption
                                color: Theme.colors.slate500
                            }
                        }
                        Switch {
                            id: autoSwitch
                            objectName: "autoInstallSwitch"
                            checked: page.controller.autoInstall
                            onToggled: page.controller.setAutoInstall(checked)
                            indicator: Rectangle {
                                implicitWidth: 44
                                implicitHeight: 24
                                x: autoSwitch.leftPadding
                                y: (autoSwitch.height - height) / 2
                                radius: height / 2
                                color: autoSwitch.checked ? Theme.colors.emerald : Theme.colors.slate300
                                Rectangle {
                                    x: autoSwitch.checked ? parent.width - width - 3 : 3
                                    y: 3
                                    width: 18
                                    height: 18
                                    radius: 9
                                    color: Theme.colors.white
                                    Behavior on x { NumberAnimation { duration: 120 } }
                                }
                            }
                        }
                    }
                    AppButton {
                        objectName: "checkUpdatesButton"
                        variant: "secondary"
                        iconName: "refresh"
                        text: "Verificar Atualizações"
                        busy: page.controller.checkingUpdates
                        enabled: !page.controller.checkingUpdates
                        onClicked: page.controller.checkForUpdates()
                    }
                }
            }

            // 7. Data and cache.
            AppCard {
                objectName: "dataCard"
                Layout.fillWidth: true
                Layout.preferredHeight: dataColumn.implicitHeight + 2 * padding
                ColumnLayout {
                    id: dataColumn
                    width: parent.width
                    spacing: Theme.layout.spacerMD
                    CardHeading { iconName: "cleaning_services"; text: "Limpeza de Dados e Cache" }
                    CardText { text: "Remove preferências salvas, arquivos temporários de atualização e logs do aplicativo." }
                    AppButton {
                        objectName: "clearDataButton"
                        variant: "error"
                        iconName: "delete"
                        text: "Limpar todos os dados/cache"
                        busy: page.controller.clearingData
                        enabled: !page.controller.clearingData
                        onClicked: clearDataDialog.open()
                    }
                }
            }
        }
    }

    FileDialog {
        id: saveLogsDialog
        objectName: "saveLogsDialog"
        title: "Salvar logs"
        fileMode: FileDialog.SaveFile
        nameFilters: ["Arquivos ZIP (*.zip)"]
        defaultSuffix: "zip"
        onAccepted: page.controller.chooseLogsDestination(selectedFile)
        onRejected: page.controller.chooseLogsDestination("")
    }

    component ConfirmDialog: AppDialog {
        id: confirm
        property string text
        property string prefix
        width: Math.min(480, page.width - 2 * Theme.layout.pageMargin)
        AppText {
            objectName: confirm.prefix + "Text"
            width: parent.width
            text: confirm.text
            textStyle: Theme.text.body
        }
        footer: DialogButtonBox {
            alignment: Qt.AlignRight
            padding: Theme.layout.paddingLG
            background: null
            AppButton { objectName: confirm.prefix + "Cancel"; variant: "secondary"; text: "Cancelar"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            AppButton { objectName: confirm.prefix + "Confirm"; variant: "error"; text: "Confirmar"; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
    }

    ConfirmDialog {
        id: clearPrinterDialog
        objectName: "clearPrinterDialog"
        prefix: "clearPrinter"
        title: "Limpar Impressora Padrão"
        text: "Tem certeza que deseja remover a impressora padrão? Você precisará configurar uma nova impressora padrão posteriormente."
        onAccepted: page.controller.clearDefaultPrinter()
    }

    ConfirmDialog {
        id: clearDataDialog
        objectName: "clearDataDialog"
        prefix: "clearData"
        title: "Limpar todos os dados?"
        text: "Isso removerá preferências, arquivos temporários e logs. Essa ação não pode ser desfeita."
        onAccepted: page.controller.clearAppData()
    }

    AppDialog {
        id: clearedDialog
        objectName: "clearedDialog"
        title: "Limpeza concluída"
        width: Math.min(480, page.width - 2 * Theme.layout.pageMargin)
        RowLayout {
            width: parent.width
            spacing: Theme.layout.hSpacerMD
            AppIcon { name: "check_circle"; size: 32; color: Theme.colors.emerald }
            AppText {
                objectName: "clearedText"
                Layout.fillWidth: true
                text: "Reinicie o aplicativo para garantir que todas as mudanças tenham efeito."
                textStyle: Theme.text.body
            }
        }
        footer: DialogButtonBox {
            alignment: Qt.AlignRight
            padding: Theme.layout.paddingLG
            background: null
            AppButton { objectName: "clearedOk"; text: "OK"; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
    }
}
