import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// The printer setup screen (`PrinterConfigPage`): the controller holds the state and the
// actions, the scaffold draws them. The home screen keeps one instance out of sight, which
// only runs the opening work.
Page {
    id: page
    objectName: "PrinterSetupPage"
    property string routeName: "/printer-setup"
    property bool hiddenInstance: false
    property PrinterConfigController controller: PrinterConfigController {}
    // The screen is done; true when it made a printer the default.
    signal closed(bool result)

    background: Rectangle { color: Theme.colors.slate50 }
    header: AppBar {
        title: "Configurar Impressora"
        subtitle: "Selecione ou adicione uma impressora"
        iconName: "print"
        onBack: page.closed(false)
    }

    PrinterSetupScaffold {
        id: scaffold
        anchors.fill: parent
        selectedPrinter: page.controller.selectedPrinter
        selectedAddress: page.controller.selectedAddress
        scanningNetwork: page.controller.scanningNetwork
        loadingUsb: page.controller.loadingUsb
        usbDeviceCountText: page.controller.usbDeviceCountText
        usbPrinters: page.controller.usbPrinters
        discoveredNetworkPrinters: page.controller.discoveredNetworkPrinters
        savedNetworkPrinters: page.controller.savedNetworkPrinters
        selectionRevision: page.controller.selectionRevision
        canConfirm: page.controller.canConfirm
        onSelect: (list, index) => page.controller.select(list, index)
        onConfirm: page.controller.confirm()
        onDiscoverNetworkPrinters: page.controller.discoverNetworkPrinters()
        onRefreshUsb: page.controller.refreshUsb()
        onDeletePrinter: (list, index) => page.controller.requestDelete(list, index)
        onAddNetworkPrinter: page.openAddPrinter(false)
        onAddUsbPrinter: page.openAddPrinter(true)
        onSetupUsbPrinter: (index) => page.openAddPrinter(true, page.controller.usbPrinterRecord(index))
    }

    Component { id: addUsbScreen; AddUsbPrinterPage {} }
    Component { id: addNetworkScreen; AddNetworkPrinterPage {} }
    // Opens an add-printer screen (USB: optionally starting from a device of the list);
    // when it closes, the lists are reloaded and the printer it saved is selected.
    function openAddPrinter(usb, startDevice) {
        const navigator = page.StackView.view
        if (!navigator || page.hiddenInstance)
            return
        const screen = usb ? navigator.push(addUsbScreen, { startDevice: startDevice || ({}) }) : navigator.push(addNetworkScreen)
        screen.closed.connect(function(printer) {
            navigator.pop()
            page.controller.addScreenClosed(usb, printer || ({}))
        })
    }

    // The default printer cannot be removed.
    AppDialog {
        id: defaultRefusal
        objectName: "defaultPrinterDialog"
        title: "Impressora Padrão"
        width: Math.min(480, page.width - 2 * Theme.layout.pageMargin)
        AppText {
            width: parent.width
            text: "Esta impressora está configurada como padrão. Para removê-la, selecione outra impressora como padrão primeiro."
            textStyle: Theme.text.body
        }
        footer: DialogButtonBox {
            alignment: Qt.AlignRight
            padding: Theme.layout.paddingLG
            background: null
            AppButton { objectName: "understoodButton"; text: "Entendi"; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
    }

    // Removal confirmation.
    AppDialog {
        id: removeDialog
        objectName: "removePrinterDialog"
        property var printer: ({})
        title: "Remover Impressora"
        width: Math.min(480, page.width - 2 * Theme.layout.pageMargin)
        ColumnLayout {
            width: parent.width
            spacing: Theme.layout.spacerMD
            AppText { Layout.fillWidth: true; text: "Deseja realmente remover esta impressora?"; textStyle: Theme.text.body }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: removeBox.implicitHeight + 2 * Theme.layout.spacerMD
                radius: Theme.layout.radiusMD
                color: Theme.colors.slate50
                border.color: Theme.colors.slate200
                ColumnLayout {
                    id: removeBox
                    anchors.fill: parent
                    anchors.margins: Theme.layout.spacerMD
                    spacing: 2
                    AppText { objectName: "removeName"; Layout.fillWidth: true; text: removeDialog.printer.name || ""; textStyle: Theme.text.body; font.weight: Font.DemiBold }
                    AppText { Layout.fillWidth: true; text: removeDialog.printer.address || ""; textStyle: Theme.text.caption; color: Theme.colors.slate500 }
                    AppText {
                        Layout.fillWidth: true
                        visible: (removeDialog.printer.model || "") !== ""
                        text: removeDialog.printer.model || ""
                        textStyle: Theme.text.caption
                        color: Theme.colors.slate500
                    }
                }
            }
            AppText { Layout.fillWidth: true; text: "Esta ação não pode ser desfeita."; textStyle: Theme.text.bodySmall; color: Theme.colors.red }
        }
        footer: DialogButtonBox {
            alignment: Qt.AlignRight
            padding: Theme.layout.paddingLG
            background: null
            AppButton { objectName: "cancelRemoveButton"; variant: "secondary"; text: "Cancelar"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            AppButton { objectName: "confirmRemoveButton"; variant: "error"; text: "Remover"; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: page.controller.deletePrinter(printer.address)
    }

    // Brand and model of a generic USB printer.
    AppDialog {
        id: modelDialog
        objectName: "modelDialog"
        property int usbIndex: -1
        property string brand
        property string model
        property var brands: []
        property var models: []
        title: "Selecionar Modelo para USB"
        width: Math.max(Math.min(420, page.width - 32), page.width * 0.6)
        function openFor(index) {
            usbIndex = index
            const printer = page.controller.usbPrinters[index] || ({})
            brands = page.controller.availableBrands()
            brand = printer.brand || ""
            models = brand !== "" ? page.controller.modelsForBrand(brand) : []
            model = printer.dialogModel || ""
            open()
        }
        ColumnLayout {
            width: parent.width
            spacing: Theme.layout.spacerMD
            AppText { text: "Marca"; textStyle: Theme.text.caption; font.weight: Font.DemiBold }
            ComboBox {
                objectName: "brandCombo"
                Layout.fillWidth: true
                model: modelDialog.brands
                currentIndex: modelDialog.brands.indexOf(modelDialog.brand)
                displayText: currentIndex >= 0 ? currentText : ""
                onActivated: (i) => {
                    modelDialog.brand = modelDialog.brands[i]
                    modelDialog.models = page.controller.modelsForBrand(modelDialog.brand)
                    modelDialog.model = ""
                }
            }
            AppText { text: "Modelo"; textStyle: Theme.text.caption; font.weight: Font.DemiBold }
            ComboBox {
                objectName: "modelCombo"
                Layout.fillWidth: true
                model: modelDialog.models
                currentIndex: modelDialog.models.indexOf(modelDialog.model)
                displayText: currentIndex >= 0 ? currentText : ""
                onActivated: (i) => modelDialog.model = modelDialog.models[i]
            }
            AppChip {
                objectName: "compatibilityChip"
                visible: text !== ""
                text: page.controller.compatibilityText(modelDialog.brand, modelDialog.model)
            }
        }
        footer: DialogButtonBox {
            alignment: Qt.AlignRight
            padding: Theme.layout.paddingLG
            background: null
            AppButton { objectName: "cancelModelButton"; variant: "secondary"; text: "Cancelar"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            AppButton {
                objectName: "saveModelButton"
                text: "Salvar"
                enabled: modelDialog.brand !== "" && modelDialog.model !== ""
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: page.controller.saveUsbModel(usbIndex, brand, model)
    }

    Connections {
        target: page.controller
        function onToast(title, message, isError) { if (!page.hiddenInstance) AppContext.shell.showToast(title, message, isError) }
        function onSnackBar(text) { if (!page.hiddenInstance) AppContext.shell.showSnackBar(text) }
        function onDefaultPrinterRemovalRefused() { defaultRefusal.open() }
        function onDeleteConfirmationRequested(printer) { removeDialog.printer = printer; removeDialog.open() }
        function onModelDialogRequested(index) { if (!page.hiddenInstance) modelDialog.openFor(index) }
        function onAddUsbRequested(record) { page.openAddPrinter(true, record) }
        function onCloseRequested(result) { page.closed(result) }
        function onBackToHomeRequested() { page.closed(false) }
    }

    Component.onCompleted: controller.open()
    Component.onDestruction: controller.unmount()
}
