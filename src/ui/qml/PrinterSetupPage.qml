import QtQuick
import QtQuick.Controls.Basic
import Brevindo

// The printer setup screen. The home screen keeps one instance out of sight.
Page {
    id: page
    objectName: "PrinterSetupPage"
    property string routeName: "/printer-setup"
    // The home screen's instance: never shown, only its opening work runs.
    property bool hiddenInstance: false
    // The screen is done; true when it made a printer the default.
    signal closed(bool result)

    background: Rectangle { color: Theme.colors.slate50 }
    header: AppBar {
        title: "Configurar Impressora"
        subtitle: "Selecione ou adicione uma impressora"
        iconName: "print"
        onBack: page.closed(false)
    }
}
