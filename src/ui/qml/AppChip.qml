import QtQuick
import QtQuick.Layouts
import Brevindo

// Pill-shaped chip in the shared chip style: one line of text cut with an ellipsis, an
// optional leading icon in the chip's colour.
Rectangle {
    id: chip
    property string text
    property string iconName
    property color textColor: Theme.chips.standard.color
    property int maximumWidth: 240
    readonly property QtObject chipStyle: Theme.chips.standard

    implicitWidth: Math.min(maximumWidth, row.implicitWidth + row.anchors.leftMargin + row.anchors.rightMargin)
    implicitHeight: row.implicitHeight + 2 * chipStyle.paddingV + 4
    radius: height / 2
    color: Theme.chips.background
    border.color: Theme.chips.outline
    border.width: chipStyle.outlineWidth

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: chip.chipStyle.paddingH + (chip.iconName === "" ? chip.chipStyle.gapBefore : 0)
        anchors.rightMargin: chip.chipStyle.paddingH + chip.chipStyle.gapAfter
        spacing: chip.chipStyle.gapBefore
        AppIcon {
            visible: chip.iconName !== ""
            name: chip.iconName
            size: chip.chipStyle.textSize + 2
            color: chip.textColor
        }
        Text {
            objectName: chip.objectName !== "" ? chip.objectName + "Text" : ""
            Layout.fillWidth: true
            text: chip.text
            font.family: Theme.fontFamily
            font.pixelSize: chip.chipStyle.textSize
            font.weight: chip.chipStyle.weight
            color: chip.textColor
            maximumLineCount: 1
            elide: Text.ElideRight
        }
    }
}
