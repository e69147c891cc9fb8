import QtQuick
import Brevindo

// Pill with the program's version, as shown at the right of the header bar.
Rectangle {
    id: chip
    property string text: Theme.chips.version.text
    readonly property QtObject chipStyle: Theme.chips.version
    implicitWidth: label.implicitWidth + 2 * chipStyle.paddingH + chipStyle.gapBefore + chipStyle.gapAfter
    implicitHeight: label.implicitHeight + 2 * chipStyle.paddingV + 4
    radius: height / 2
    color: Theme.chips.background
    border.color: Theme.chips.outline
    border.width: chipStyle.outlineWidth
    Text {
        id: label
        x: chip.chipStyle.paddingH + chip.chipStyle.gapBefore
        anchors.verticalCenter: parent.verticalCenter
        text: chip.text
        font.family: Theme.fontFamily
        font.pixelSize: chip.chipStyle.textSize
        font.weight: chip.chipStyle.weight
        color: chip.chipStyle.color
        maximumLineCount: 1
        clip: true
    }
}
