import QtQuick
import Brevindo

// Text in one of the shared text styles (Theme.text.*). Long texts wrap unless the caller
// asks for one elided line.
Text {
    property QtObject textStyle: Theme.text.body
    font.family: Theme.fontFamily
    font.pixelSize: textStyle.size
    font.weight: textStyle.weight
    color: textStyle.color
    wrapMode: Text.Wrap
}
