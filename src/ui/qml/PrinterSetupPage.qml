import QtQuick
import Brevindo

// The printer setup screen. The home screen keeps one instance out of sight.
Item {
    id: page
    objectName: "PrinterSetupPage"
    property string routeName: "/printer-setup"
    // The home screen's instance: never shown, only its opening work runs.
    property bool hiddenInstance: false
}
