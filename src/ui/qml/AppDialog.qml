import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// Modal dialog in the shared style: title, content, buttons in the footer.
Dialog {
    id: dialog
    modal: true
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? Math.max(Theme.layout.paddingLG, (parent.height - height) / 2) : 0
    padding: Theme.layout.paddingXXL
    topPadding: Theme.layout.paddingLG
    header: AppText {
        text: dialog.title
        textStyle: Theme.text.h3
        padding: Theme.layout.paddingXXL
        bottomPadding: 0
        wrapMode: Text.Wrap
    }
    background: Rectangle {
        radius: Theme.cards.radius
        color: Theme.cards.background
        Shadow { shadows: Theme.cards.elevated.shadows; radius: Theme.cards.radius; z: -1 }
    }
}
