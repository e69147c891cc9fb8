import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// The page the home screen shows: the default printer in one card with its connection
// state, or the empty card that leads to the printer setup screen.
Item {
    id: page
    objectName: "PrinterQueuePage"
    property PrinterQueueController controller: AppContext.printerQueue
    // The navigator the setup and settings screens are pushed on.
    property StackView navigator

    Component {
        id: setupScreen
        PrinterSetupPage {}
    }
    Component {
        id: settingsScreen
        PrinterSettingsPage {}
    }

    function openPrinterSetup() {
        if (!navigator)
            return
        const screen = navigator.push(setupScreen)
        screen.closed.connect(function(result) {
            navigator.pop()
            page.controller.printerSetupClosed(result === true)
        })
    }
    function openPrinterSettings() {
        if (!navigator)
            return
        const screen = navigator.push(settingsScreen, {
            printerName: page.controller.printerName,
            printerAddress: page.controller.printerAddress
        })
        screen.closed.connect(function(result) {
            navigator.pop()
            // Saved: the card shows the printer as stored now.
            if (result === true)
                page.controller.updateDefaultPrinter()
        })
    }

    Flickable {
        anchors.fill: parent
        contentHeight: content.height + 2 * Theme.layout.pageMargin
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Item {
            id: content
            x: Theme.layout.pageMargin
            y: Theme.layout.pageMargin
            width: page.width - 2 * Theme.layout.pageMargin
            height: page.controller.hasPrinter ? recentLabels.y + recentLabels.height : emptyCard.height

            // No default printer.
            AppCard {
                id: emptyCard
                objectName: "emptyPrinterCard"
                visible: !page.controller.hasPrinter
                width: parent.width
                height: emptyColumn.implicitHeight + 2 * padding
                padding: Theme.layout.paddingXXL
                ColumnLayout {
                    id: emptyColumn
                    width: parent.width
                    spacing: Theme.layout.spacerLG
                    Rectangle {
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: 72
                        implicitHeight: 72
                        radius: width / 2
                        color: Theme.colors.slate100
                        AppIcon {
                            anchors.centerIn: parent
                            name: "print_disabled"
                            size: 36
                            color: Theme.colors.slate400
                        }
                    }
                    AppText {
                        objectName: "emptyTitle"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: "Nenhuma Impressora Configurada"
                        textStyle: Theme.text.h3
                    }
                    AppText {
                        objectName: "emptyText"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: "Para começar a imprimir, você precisa configurar uma impressora primeiro."
                        textStyle: Theme.text.bodySmall
                    }
                    AppButton {
                        objectName: "configurePrinterButton"
                        Layout.fillWidth: true
                        Layout.topMargin: Theme.layout.spacerSM
                        variant: "primary"
                        iconName: "add"
                        text: "Configurar Impressora"
                        onClicked: page.openPrinterSetup()
                    }
                }
            }

            // The default printer.
            AppCard {
                id: printerCard
                objectName: "printerCard"
                visible: page.controller.hasPrinter
                width: parent.width
                height: printerColumn.implicitHeight + 2 * padding
                padding: Theme.layout.paddingXXL
                ColumnLayout {
                    id: printerColumn
                    width: parent.width
                    spacing: Theme.layout.spacerLG
                    RowLayout {
                        spacing: Theme.layout.hSpacerSM
                        AppIcon { name: "print"; color: Theme.colors.slate800 }
                        AppText {
                            objectName: "printerCardTitle"
                            Layout.fillWidth: true
                            text: "Impressora Padrão"
                            textStyle: Theme.text.bodyLarge
                            font.weight: Font.DemiBold
                        }
                    }
                    RowLayout {
                        spacing: Theme.layout.hSpacerLG
                        Rectangle {
                            Layout.alignment: Qt.AlignTop
                            implicitWidth: 64 + 2 * Theme.layout.spacerMD
                            implicitHeight: implicitWidth
                            radius: Theme.cards.radius
                            color: Theme.colors.slate100
                            PrinterIconView {
                                objectName: "printerPicture"
                                anchors.centerIn: parent
                                size: 64
                                icon: page.controller.printerIcon
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: Theme.layout.spacerXS
                            AppText {
                                objectName: "printerName"
                                Layout.fillWidth: true
                                text: page.controller.printerName
                                textStyle: Theme.text.bodyLarge
                                font.weight: Font.DemiBold
                            }
                            AppText {
                                objectName: "printerAddress"
                                Layout.fillWidth: true
                                visible: page.controller.printerAddress !== ""
                                text: "IP: " + page.controller.printerAddress
                                textStyle: Theme.text.bodySmall
                            }
                            RowLayout {
                                Layout.topMargin: Theme.layout.spacerXS
                                spacing: Theme.layout.hSpacerSM
                                AppChip {
                                    objectName: "printerTypeChip"
                                    iconName: page.controller.printerType === "usb" ? "usb" : "lan"
                                    text: page.controller.printerType === "usb" ? "USB" : "Rede"
                                }
                                AppIcon {
                                    objectName: "connectionIcon"
                                    size: 18
                                    name: page.controller.connecting ? "sync" : page.controller.connected ? "check_circle" : "error"
                                    color: connectionText.color
                                }
                                AppText {
                                    id: connectionText
                                    objectName: "connectionStatus"
                                    Layout.fillWidth: true
                                    text: page.controller.connecting ? "Conectando..." : page.controller.connected ? "Conectado" : "Desconectado"
                                    textStyle: Theme.text.bodySmall
                                    font.weight: Font.DemiBold
                                    color: page.controller.connecting ? Theme.colors.amber
                                         : page.controller.connected ? Theme.colors.emerald : Theme.colors.red
                                }
                            }
                            // What the printer itself reported: it takes jobs but will not print them.
                            RowLayout {
                                objectName: "printerStatusRow"
                                visible: page.controller.connected && page.controller.statusText !== ""
                                spacing: Theme.layout.hSpacerSM
                                AppIcon {
                                    size: 18
                                    name: "warning"
                                    color: Theme.colors.orange
                                }
                                AppText {
                                    objectName: "printerStatusText"
                                    Layout.fillWidth: true
                                    text: page.controller.statusText
                                    textStyle: Theme.text.bodySmall
                                    font.weight: Font.DemiBold
                                    color: Theme.colors.orange
                                    wrapMode: Text.WordWrap
                                }
                            }
                        }
                    }
                    RowLayout {
                        Layout.topMargin: Theme.layout.spacerSM
                        spacing: Theme.layout.hSpacerMD
                        AppButton {
                            objectName: "printerSettingsButton"
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            variant: "primary"
                            iconName: "tune"
                            text: "Configurações da Impressora"
                            onClicked: page.openPrinterSettings()
                        }
                        AppButton {
                            objectName: "printerSelectionButton"
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            variant: "secondary"
                            iconName: "swap_horiz"
                            text: "Seleção de Impressoras"
                            onClicked: page.openPrinterSetup()
                        }
                    }
                }
            }

            // What the default printer got lately, with a reprint button each.
            RecentLabelsCard {
                id: recentLabels
                visible: page.controller.hasPrinter
                y: printerCard.height + Theme.layout.spacerLG
                width: parent.width
                printerAddress: page.controller.hasPrinter ? page.controller.printerAddress : ""
            }
        }
    }

    Component.onCompleted: controller.start()
    Component.onDestruction: controller.unmount()
}
