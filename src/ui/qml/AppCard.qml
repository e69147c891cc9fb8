import QtQuick
import Brevindo

// White card in one of the shared card styles ("standard", "bordered", "elevated"). The
// card is as tall as its content plus the padding unless sized by its parent.
Item {
    id: card
    property string variant: "standard"
    property int padding: Theme.layout.paddingLG
    readonly property QtObject cardStyle: Theme.cards.style(variant)
    default property alias content: body.data
    implicitWidth: body.childrenRect.width + 2 * padding
    implicitHeight: body.childrenRect.height + 2 * padding

    Shadow {
        shadows: card.cardStyle.shadows
        radius: Theme.cards.radius
    }
    Rectangle {
        anchors.fill: parent
        radius: Theme.cards.radius
        color: Theme.cards.background
        border.color: card.cardStyle.border
        border.width: card.cardStyle.borderWidth
    }
    Item {
        id: body
        anchors.fill: parent
        anchors.margins: card.padding
    }
}
