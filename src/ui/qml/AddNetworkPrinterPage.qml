import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Brevindo

// Adding a network printer by address: the printer chosen from the catalog, the IPv4
// address and port (checked before saving), an optional name. Saving checks that the
// address answers; the screen then closes returning the new printer.
Page {
    id: page
    objectName: "AddNetworkPrinterPage"
    property string routeName: "/add-network-printer"
    property AddNetworkPrinterController controller: AddNetworkPrinterController {}
    // The screen is done: the saved printer, or an empty object when nothing was added.
    signal closed(var printer)

    background: Rectangle { color: Theme.colors.slate50 }
    header: AppBar {
        title: "Adicionar Impressora de Rede"
        subtitle: "Informe IP, porta e marca/modelo"
        iconName: "lan"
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
            objectName: "addNetworkCard"
            x: (flick.width - width) / 2
            y: Theme.layout.pageMargin
            width: Math.min(640, flick.width - 2 * Theme.layout.pageMargin)
            height: form.implicitHeight + 2 * padding
            ColumnLayout {
                id: form
                width: parent.width
                spacing: Theme.layout.spacerLG

                FormTextField {
                    id: printerField
                    objectName: "printerField"
                    Layout.fillWidth: true
                    label: "Impressora"
                    helpText: "Selecione a marca e modelo da impressora"
                    hint: "Digite ou selecione a impressora"
                    iconName: "print"
                    readOnly: true
                    dropDown: true
                    text: page.controller.printerText
                    errorText: page.controller.printerError
                    onPickRequested: printerDialog.open()
                }
                CompatibilityBadge {
                    objectName: "compatibilityBadge"
                    badge: page.controller.badge
                }
                FormTextField {
                    id: ipField
                    objectName: "ipField"
                    Layout.fillWidth: true
                    label: "Endereço IP"
                    helpText: "Digite os números do IP (TAB para próximo octeto)"
                    hint: "Ex: 172.16.20.222"
                    iconName: "router"
                    inputMethodHints: Qt.ImhFormattedNumbersOnly
                    validator: IpAddressInputFormatter {}
                    errorText: page.controller.ipError
                    onTextChanged: page.controller.recheck(ipField.text, portField.text)
                    // Tab moves between the address's numbers, never out of the field.
                    captureTab: true
                    onTabPressed: {
                        const r = page.controller.ipTab(ipField.text, ipField.input.cursorPosition)
                        if (r.text !== ipField.text)
                            ipField.text = r.text
                        ipField.input.cursorPosition = r.cursor
                    }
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
                FormTextField {
                    id: portField
                    objectName: "portField"
                    Layout.fillWidth: true
                    label: "Porta"
                    helpText: "Porta de comunicação da impressora"
                    hint: "Padrão: 9100"
                    iconName: "settings_ethernet"
                    text: "9100"
                    inputMethodHints: Qt.ImhDigitsOnly
                    validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
                    errorText: page.controller.portError
                    onTextChanged: page.controller.recheck(ipField.text, portField.text)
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
                    onClicked: page.controller.addPrinter(ipField.text, nameField.text, portField.text)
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

    // The printer did not answer (or could not be saved).
    AppDialog {
        id: failureDialog
        objectName: "connectionFailureDialog"
        property string message
        parent: T.Overlay.overlay
        width: Math.min(520, parent ? parent.width - 2 * Theme.layout.pageMargin : 520)
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        header: RowLayout {
            spacing: Theme.layout.hSpacerSM
            AppIcon { Layout.leftMargin: Theme.layout.paddingXXL; Layout.topMargin: Theme.layout.paddingXXL; name: "warning"; size: 28; color: Theme.colors.red }
            AppText {
                objectName: "failureTitle"
                Layout.fillWidth: true
                Layout.topMargin: Theme.layout.paddingXXL
                Layout.rightMargin: Theme.layout.paddingXXL
                text: "Não foi possível conectar à impressora"
                textStyle: Theme.text.h3
            }
        }
        AppText {
            objectName: "failureMessage"
            width: parent.width
            text: failureDialog.message
            textStyle: Theme.text.body
        }
        footer: DialogButtonBox {
            alignment: Qt.AlignRight
            padding: Theme.layout.paddingLG
            background: null
            AppButton { objectName: "failureOkButton"; text: "Entendi"; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
    }

    Connections {
        target: page.controller
        function onErrorNotice(title, message) { AppContext.shell.addPrinterError(title, message) }
        function onSuccessNotice(message) { AppContext.shell.addPrinterSuccess(message) }
        function onFailureDialogRequested(message) { failureDialog.message = message; failureDialog.open() }
        function onCloseRequested(printer) { page.closed(printer) }
    }

    Component.onCompleted: controller.open()
    Component.onDestruction: controller.unmount()
}
