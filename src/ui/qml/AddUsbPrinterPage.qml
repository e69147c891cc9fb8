import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Brevindo

// Adding a USB printer: the printer chosen from the catalog, the connected USB device
// chosen from the plug-in's list, an optional name. The saved printer becomes the default;
// the screen then closes returning it.
Page {
    id: page
    objectName: "AddUsbPrinterPage"
    property string routeName: "/add-usb-printer"
    property AddUsbPrinterController controller: AddUsbPrinterController {}
    // A device found on the setup screen, pre-selected (a record map; empty for none).
    property var startDevice: ({})
    // The screen is done: the saved printer, or an empty object when nothing was added.
    signal closed(var printer)

    background: Rectangle { color: Theme.colors.slate50 }
    header: AppBar {
        title: "Adicionar Impressora USB"
        subtitle: "Selecione dispositivo e marca/modelo"
        iconName: "usb"
        iconBoxed: true
        onBack: page.closed({})
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: card.height + 2 * Theme.layout.pageMargin
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        AppCard {
            id: card
            objectName: "addUsbCard"
            x: (flick.width - width) / 2
            y: Theme.layout.pageMargin
            width: Math.min(640, flick.width - 2 * Theme.layout.pageMargin)
            height: form.implicitHeight + 2 * padding
            ColumnLayout {
                id: form
                width: parent.width
                spacing: Theme.layout.spacerLG

                FormTextField {
                    objectName: "printerField"
                    Layout.fillWidth: true
                    label: "Impressora (Marca/Modelo)"
                    helpText: "Selecione a marca e modelo da impressora"
                    hint: "Digite ou selecione a impressora"
                    iconName: "print"
                    readOnly: true
                    dropDown: true
                    text: page.controller.printerText
                    onPickRequested: printerDialog.open()
                }
                CompatibilityBadge {
                    objectName: "compatibilityBadge"
                    badge: page.controller.badge
                }
                FormTextField {
                    objectName: "deviceField"
                    Layout.fillWidth: true
                    label: "Dispositivo USB"
                    helpText: "Escolha o dispositivo USB conectado"
                    hint: "Selecione o dispositivo"
                    iconName: "usb"
                    readOnly: true
                    dropDown: true
                    text: page.controller.deviceText
                    errorText: page.controller.deviceError
                    onPickRequested: deviceDialog.open()
                }
                FormTextField {
                    id: nameField
                    objectName: "nameField"
                    Layout.fillWidth: true
                    label: "Nome da Impressora (opcional)"
                    helpText: "Nome personalizado para identificar a impressora"
                    hint: page.controller.nameHint
                    iconName: "label"
                }
                Button {
                    id: addButton
                    objectName: "addPrinterButton"
                    Layout.fillWidth: true
                    enabled: !page.controller.saving
                    text: "Adicionar Impressora"
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.text.body.size
                    font.weight: Font.DemiBold
                    contentItem: Item {
                        implicitHeight: 24
                        Text {
                            anchors.centerIn: parent
                            visible: !page.controller.saving
                            text: addButton.text
                            font: addButton.font
                            color: Theme.colors.white
                        }
                        BusyIndicator {
                            objectName: "savingSpinner"
                            anchors.centerIn: parent
                            width: 24
                            height: 24
                            padding: 0
                            visible: page.controller.saving
                            running: visible
                        }
                    }
                    background: Rectangle {
                        implicitHeight: 52
                        radius: Theme.buttons.radius
                        color: Theme.colors.slate800
                        opacity: addButton.down ? 0.85 : 1
                    }
                    onClicked: page.controller.addUsbPrinter(nameField.text)
                }
            }
        }
    }

    PrinterPickerDialog {
        id: printerDialog
        text: page.controller.printerText
        rows: page.controller.printerRows
        onTextEdited: (t) => page.controller.printerText = t
        onChosen: (t) => { page.controller.choosePrinter(t); close() }
    }

    // "Selecionar Dispositivo USB": the printer-class devices, or every USB device.
    AppDialog {
        id: deviceDialog
        objectName: "deviceDialog"
        parent: T.Overlay.overlay
        width: parent ? parent.width * 0.7 : 560
        height: parent ? parent.height * 0.5 : 400
        padding: Theme.layout.paddingLG
        header: RowLayout {
            spacing: Theme.layout.hSpacerSM
            AppIcon { Layout.leftMargin: Theme.layout.paddingXXL; Layout.topMargin: Theme.layout.paddingLG; name: "usb"; size: 26; color: Theme.colors.slate800 }
            AppText {
                Layout.fillWidth: true
                Layout.topMargin: Theme.layout.paddingLG
                text: "Selecionar Dispositivo USB"
                textStyle: Theme.text.h3
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
            }
            Switch {
                id: showAllSwitch
                objectName: "showAllSwitch"
                Layout.topMargin: Theme.layout.paddingLG
                Layout.rightMargin: Theme.layout.paddingLG
                text: "Mostrar todos"
                font.family: Theme.fontFamily
                checked: page.controller.showAll
                onToggled: page.controller.showAll = checked
                ToolTip.visible: hovered
                ToolTip.text: "Mostrar todos dispositivos USB (mesmo não identificados como impressoras)"
            }
        }
        ColumnLayout {
            anchors.fill: parent
            spacing: Theme.layout.spacerSM
            RowLayout {
                spacing: Theme.layout.hSpacerSM
                AppButton {
                    objectName: "refreshDevicesButton"
                    variant: "secondary"
                    iconName: "refresh"
                    text: "Atualizar lista"
                    onClicked: page.controller.refreshDevices()
                }
                AppButton {
                    objectName: "showOtherDevicesButton"
                    visible: !page.controller.showAll
                    variant: "secondary"
                    iconName: "search"
                    text: "Buscar outros dispositivos USB"
                    onClicked: page.controller.showAll = true
                }
            }
            ListView {
                id: devices
                objectName: "deviceRows"
                Layout.fillWidth: true
                Layout.fillHeight: true
                visible: count > 0
                clip: true
                model: page.controller.deviceRows
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                delegate: ItemDelegate {
                    id: deviceRow
                    objectName: "deviceRow"
                    required property var modelData
                    required property int index
                    property string deviceName: modelData.name
                    width: devices.width
                    padding: Theme.layout.spacerSM
                    contentItem: RowLayout {
                        spacing: Theme.layout.hSpacerMD
                        AppIcon { name: "devices_other"; size: 28; color: Theme.colors.slate800 }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            AppText { Layout.fillWidth: true; text: deviceRow.modelData.name; textStyle: Theme.text.body; wrapMode: Text.NoWrap; elide: Text.ElideRight }
                            AppText { Layout.fillWidth: true; text: deviceRow.modelData.address; textStyle: Theme.text.caption; wrapMode: Text.NoWrap; elide: Text.ElideRight }
                        }
                    }
                    onClicked: { page.controller.chooseDevice(index); deviceDialog.close() }
                }
            }
            ColumnLayout {
                objectName: "noDevices"
                Layout.fillWidth: true
                Layout.fillHeight: true
                visible: devices.count === 0
                spacing: Theme.layout.spacerSM
                Item { Layout.fillHeight: true }
                AppIcon { Layout.alignment: Qt.AlignHCenter; name: "usb_off"; size: 40; color: Theme.colors.slate400 }
                AppText {
                    objectName: "noDevicesText"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: page.controller.showAll ? "Nenhum dispositivo USB encontrado." : "Nenhum dispositivo USB compatível encontrado."
                    textStyle: Theme.text.body
                }
                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    spacing: Theme.layout.hSpacerSM
                    AppButton {
                        objectName: "retryDevicesButton"
                        variant: "secondary"
                        text: "Tentar novamente"
                        onClicked: page.controller.refreshDevices()
                    }
                    AppButton {
                        objectName: "emptyShowOtherDevicesButton"
                        visible: !page.controller.showAll
                        variant: "secondary"
                        text: "Buscar outros dispositivos USB"
                        onClicked: page.controller.showAll = true
                    }
                }
                Item { Layout.fillHeight: true }
            }
        }
    }

    Connections {
        target: page.controller
        function onErrorNotice(title, message) { AppContext.shell.addPrinterError(title, message) }
        function onSuccessNotice(message) { AppContext.shell.addPrinterSuccess(message) }
        function onCloseRequested(printer) { page.closed(printer) }
    }

    Component.onCompleted: {
        if (startDevice && startDevice.address)
            controller.setStartDevice(startDevice)
        controller.open()
    }
    Component.onDestruction: controller.unmount()
}
