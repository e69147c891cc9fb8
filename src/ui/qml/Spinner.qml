import QtQuick
import QtQuick.Controls.Basic
import Brevindo

// Small circular progress indicator (stroke 2) in the shared colours.
BusyIndicator {
    implicitWidth: 20
    implicitHeight: 20
    padding: 0
    running: visible
}
