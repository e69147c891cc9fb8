import QtQuick
import Brevindo

// A Material icon drawn by its ligature name ("print", "settings", "check_circle").
Text {
    property string name
    property int size: 24
    text: name
    font.family: Theme.iconFamily
    font.pixelSize: size
    color: Theme.colors.slate500
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    // The glyph box is the icon's size whatever the ligature's advance.
    width: size
    height: size
}
