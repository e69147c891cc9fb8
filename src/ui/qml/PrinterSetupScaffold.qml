import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// Layout of the printer setup screen. It holds no state of its own: everything it draws
// comes from the parameters, and every button calls one of the actions.
Item {
    id: scaffold
    // State, in this order: selected printer, selected address, scanning network, loading
    // USB, USB device count, USB printers, discovered network printers, saved network
    // printers; the selection revision.
    property var selectedPrinter: ({})
    property string selectedAddress
    property bool scanningNetwork: false
    property bool loadingUsb: false
    property string usbDeviceCountText: "—"
    property var usbPrinters: []
    property var discoveredNetworkPrinters: []
    property var savedNetworkPrinters: []
    property int selectionRevision: 0
    property bool canConfirm: false
    // Actions.
    signal select(string list, int index)
    signal confirm()
    signal discoverNetworkPrinters()
    signal addNetworkPrinter()
    signal refreshUsb()
    signal addUsbPrinter()
    // The "Selecionar Impressora" button of a USB item: the add screen for that device.
    signal setupUsbPrinter(int index)
    signal deletePrinter(string list, int index)

    readonly property real contentWidth: Math.min(Theme.layout.contentMaxWidth, width - 2 * Theme.layout.pageMargin)
    readonly property bool hasSelection: selectedAddress !== ""

    // 1. The selected printer, pinned above the scrolling cards.
    AppCard {
        id: selectedCard
        objectName: "selectedPrinterCard"
        visible: scaffold.hasSelection
        anchors.top: parent.top
        anchors.topMargin: Theme.layout.pageMargin
        anchors.horizontalCenter: parent.horizontalCenter
        width: scaffold.contentWidth
        height: visible ? selectedRow.implicitHeight + 2 * padding : 0
        z: 2
        transformOrigin: Item.Center
        RowLayout {
            id: selectedRow
            width: parent.width
            spacing: Theme.layout.hSpacerMD
            PrinterIconView { size: 40; icon: scaffold.selectedPrinter.icon || ({}) }
            AppText {
                id: selectedName
                objectName: "selectedPrinterName"
                Layout.fillWidth: true
                // As wide as the name, so the dot follows it; cut only when space runs out.
                Layout.maximumWidth: Math.ceil(selectedNameMetrics.advanceWidth) + 2
                text: scaffold.selectedPrinter.name || ""
                textStyle: Theme.text.bodyLarge
                font.weight: Font.DemiBold
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                TextMetrics { id: selectedNameMetrics; font: selectedName.font; text: selectedName.text }
            }
            Rectangle { implicitWidth: 8; implicitHeight: 8; radius: 4; color: Theme.colors.emerald }
            AppChip { objectName: "selectedPrinterChip"; text: scaffold.selectedPrinter.chip || "" }
            Item { Layout.fillWidth: true }
            AppButton {
                objectName: "confirmButton"
                variant: "success"
                iconName: "check"
                text: "Confirmar"
                enabled: scaffold.canConfirm
                onClicked: scaffold.confirm()
            }
        }
        // A new selection fades and scales in.
        ParallelAnimation {
            id: swapIn
            NumberAnimation { target: selectedCard; property: "opacity"; from: 0; to: 1; duration: 450; easing.type: Easing.OutCubic }
            NumberAnimation { target: selectedCard; property: "scale"; from: 0.95; to: 1; duration: 450; easing.type: Easing.OutCubic }
        }
        // A printer returned by an add screen glows once.
        Rectangle {
            id: glow
            anchors.fill: parent
            anchors.margins: -selectedCard.padding - 3
            radius: Theme.cards.radius + 3
            color: "transparent"
            border.color: Theme.colors.emerald
            border.width: 3
            opacity: 0
            SequentialAnimation on opacity {
                id: glowOnce
                running: false
                NumberAnimation { to: 1; duration: 250 }
                NumberAnimation { to: 0; duration: 750 }
            }
        }
    }
    onSelectedAddressChanged: if (selectedAddress !== "") swapIn.restart()
    onSelectionRevisionChanged: if (selectionRevision >= 1) glowOnce.restart()

    Flickable {
        id: flick
        objectName: "setupScroll"
        anchors.fill: parent
        anchors.topMargin: scaffold.hasSelection ? selectedCard.height + 2 * Theme.layout.pageMargin : 0
        contentHeight: cards.implicitHeight + 2 * Theme.layout.pageMargin
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: cards
            x: (scaffold.width - width) / 2
            y: scaffold.hasSelection ? 0 : Theme.layout.pageMargin
            width: scaffold.contentWidth
            spacing: Theme.layout.spacerLG

            // 2. Network printers.
            AppCard {
                objectName: "networkCard"
                Layout.fillWidth: true
                Layout.preferredHeight: networkColumn.implicitHeight + 2 * padding
                ColumnLayout {
                    id: networkColumn
                    width: parent.width
                    spacing: Theme.layout.spacerMD
                    RowLayout {
                        spacing: Theme.layout.hSpacerSM
                        AppIcon { name: "lan"; color: Theme.colors.slate800 }
                        AppText {
                            Layout.fillWidth: true
                            text: "Impressoras de Rede"
                            textStyle: Theme.text.bodyLarge
                            font.weight: Font.DemiBold
                        }
                        AppButton {
                            objectName: "discoverButton"
                            variant: "secondary"
                            iconName: "travel_explore"
                            busy: scaffold.scanningNetwork
                            enabled: !scaffold.scanningNetwork
                            text: scaffold.scanningNetwork ? "Buscando..." : "Descobrir na rede"
                            onClicked: scaffold.discoverNetworkPrinters()
                        }
                    }
                    RowLayout {
                        visible: scaffold.scanningNetwork
                        spacing: Theme.layout.hSpacerSM
                        Spinner {}
                        AppText { Layout.fillWidth: true; text: "Buscando impressoras na rede..."; textStyle: Theme.text.bodySmall }
                    }
                    AppText {
                        visible: scaffold.discoveredNetworkPrinters.length > 0
                        text: "Descobertas Automaticamente"
                        textStyle: Theme.text.caption
                        font.weight: Font.DemiBold
                    }
                    Repeater {
                        model: scaffold.discoveredNetworkPrinters
                        PrinterItem {
                            objectName: "discoveredPrinter"
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            printer: modelData
                            onPicked: scaffold.select("discovered", index)
                        }
                    }
                    AppText {
                        visible: scaffold.savedNetworkPrinters.length > 0
                        text: "Adicionadas Manualmente"
                        textStyle: Theme.text.caption
                        font.weight: Font.DemiBold
                    }
                    Repeater {
                        model: scaffold.savedNetworkPrinters
                        PrinterItem {
                            objectName: "savedNetworkPrinter"
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            printer: modelData
                            onPicked: scaffold.select("saved", index)
                            onRemoveRequested: scaffold.deletePrinter("saved", index)
                        }
                    }
                    AppText {
                        objectName: "networkEmpty"
                        Layout.fillWidth: true
                        visible: scaffold.discoveredNetworkPrinters.length === 0 && scaffold.savedNetworkPrinters.length === 0
                        text: "Nenhuma impressora encontrada. Use a opção \"Descobrir na rede\" para encontrá-las ou utilize a opção de adicionar manualmente."
                        textStyle: Theme.text.bodySmall
                    }
                }
            }

            // 3. USB printers.
            AppCard {
                objectName: "usbCard"
                Layout.fillWidth: true
                Layout.preferredHeight: usbColumn.implicitHeight + 2 * padding
                ColumnLayout {
                    id: usbColumn
                    width: parent.width
                    spacing: Theme.layout.spacerMD
                    RowLayout {
                        spacing: Theme.layout.hSpacerSM
                        AppIcon { name: "usb"; color: Theme.colors.slate800 }
                        AppText {
                            Layout.fillWidth: true
                            text: "Dispositivos USB"
                            textStyle: Theme.text.bodyLarge
                            font.weight: Font.DemiBold
                        }
                        AppChip { objectName: "usbCountChip"; text: "Conectados: " + scaffold.usbDeviceCountText }
                        AppButton {
                            objectName: "refreshUsbButton"
                            variant: "secondary"
                            iconName: "refresh"
                            busy: scaffold.loadingUsb
                            enabled: !scaffold.loadingUsb
                            text: scaffold.loadingUsb ? "Buscando..." : "Atualizar"
                            onClicked: scaffold.refreshUsb()
                        }
                    }
                    AppText {
                        Layout.fillWidth: true
                        text: "Conecte sua impressora via USB para detectarmos a conexão automaticamente."
                        textStyle: Theme.text.bodySmall
                    }
                    RowLayout {
                        visible: scaffold.loadingUsb
                        spacing: Theme.layout.hSpacerSM
                        Spinner {}
                        AppText { Layout.fillWidth: true; text: "Buscando dispositivos USB..."; textStyle: Theme.text.bodySmall }
                    }
                    Repeater {
                        model: scaffold.usbPrinters
                        PrinterItem {
                            objectName: "usbPrinter"
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            printer: modelData
                            onPicked: scaffold.select("usb", index)
                            onRemoveRequested: scaffold.deletePrinter("usb", index)
                            onSetupRequested: scaffold.setupUsbPrinter(index)
                        }
                    }
                    AppText {
                        objectName: "usbEmpty"
                        Layout.fillWidth: true
                        visible: scaffold.usbPrinters.length === 0 && !scaffold.loadingUsb
                        text: "Nenhuma impressora USB detectada. Conecte e clique em Atualizar."
                        textStyle: Theme.text.bodySmall
                    }
                }
            }

            // 4. Adding by hand.
            AppCard {
                objectName: "manualCard"
                Layout.fillWidth: true
                Layout.preferredHeight: manualColumn.implicitHeight + 2 * padding
                ColumnLayout {
                    id: manualColumn
                    width: parent.width
                    spacing: Theme.layout.spacerMD
                    property bool expanded: false
                    RowLayout {
                        spacing: Theme.layout.hSpacerSM
                        AppIcon { name: "add_circle_outline"; color: Theme.colors.slate800 }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            AppText {
                                Layout.fillWidth: true
                                text: "Adicionar Impressora Manualmente"
                                textStyle: Theme.text.bodyLarge
                                font.weight: Font.DemiBold
                            }
                            AppText {
                                Layout.fillWidth: true
                                text: "Não encontrou sua impressora? Adicione manualmente informando os dados de conexão."
                                textStyle: Theme.text.bodySmall
                            }
                        }
                        ToolButton {
                            objectName: "manualToggle"
                            contentItem: AppIcon { name: manualColumn.expanded ? "expand_less" : "expand_more" }
                            onClicked: manualColumn.expanded = !manualColumn.expanded
                        }
                    }
                    RowLayout {
                        visible: manualColumn.expanded
                        spacing: Theme.layout.hSpacerMD
                        OptionButton {
                            objectName: "addNetworkButton"
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            iconName: "lan"
                            text: "Impressora de Rede"
                            subtitle: "Adicionar por IP ou hostname"
                            onClicked: scaffold.addNetworkPrinter()
                        }
                        OptionButton {
                            objectName: "addUsbButton"
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            iconName: "usb"
                            text: "Dispositivo USB"
                            subtitle: "Adicionar por porta USB"
                            onClicked: scaffold.addUsbPrinter()
                        }
                    }
                }
            }
        }
    }
}
