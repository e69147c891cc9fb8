import QtQuick
import Brevindo

// Pill with the program's version, as shown at the right of the header bar.
Rectangle {
    id: chip
    property string text: "v1.0.2"
    implicitWidth: label.implicitWidth + 24
    implicitHeight: label.implicitHeight + 4
    radius: height / 2
    color: Theme.chipBackground
    border.color: Theme.chipOutline
    border.width: 1.2
    Text {
        id: label
        anchors.centerIn: parent
        text: chip.text
        font.family: Theme.fontFamily
        font.pixelSize: 15
        font.weight: Font.DemiBold
        color: Theme.textSecondary
        elide: Text.ElideNone
        clip: true
    }
}
