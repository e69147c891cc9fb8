import QtQuick
import Brevindo

// Soft shadow behind a rounded rectangle of the parent's size: each shadow of the style
// ({opacity, dx, dy, blur}) is drawn as a few stacked, growing rounded rectangles whose
// opacities add up to the shadow's, which reads as a blur without an effect pass.
Item {
    id: root
    property var shadows: []
    property real radius: Theme.cards.radius
    anchors.fill: parent
    readonly property int steps: 4
    Repeater {
        model: root.shadows
        Item {
            required property var modelData
            anchors.fill: parent
            Repeater {
                model: root.steps
                Rectangle {
                    required property int index
                    readonly property real spread: modelData.blur * (index + 1) / (root.steps * 2)
                    x: modelData.dx - spread
                    y: modelData.dy - spread
                    width: root.width + 2 * spread
                    height: root.height + 2 * spread
                    radius: root.radius + spread
                    color: Theme.colors.shadow
                    opacity: modelData.opacity / root.steps
                }
            }
        }
    }
}
