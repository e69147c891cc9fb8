import QtQuick
import Brevindo

// A Material icon drawn by its ligature name ("print", "settings", "check_circle"), in a
// square box of its size whatever the ligature's advance or the font's line height.
Item {
    id: icon
    property string name
    property int size: 24
    property color color: Theme.colors.slate500
    implicitWidth: size
    implicitHeight: size
    Text {
        anchors.centerIn: parent
        text: icon.name
        font.family: Theme.iconFamily
        font.pixelSize: icon.size
        color: icon.color
    }
}
