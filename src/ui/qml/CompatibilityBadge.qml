import QtQuick
import QtQuick.Layouts
import Brevindo

// How well the chosen printer is supported: icon and text in the level's colour on a tint
// of it. `badge` is {text, color, icon}; nothing is drawn without a text.
Rectangle {
    id: badge
    property var badge: ({})
    visible: (badge.badge.text || "") !== ""
    implicitWidth: row.implicitWidth + 2 * Theme.layout.spacerSM
    implicitHeight: row.implicitHeight + 2 * Theme.layout.spacerXS
    radius: Theme.layout.radiusSM
    color: Theme.withAlpha(tint, 0.12)
    border.color: Theme.withAlpha(tint, 0.4)
    readonly property color tint: badge.badge.color || Theme.colors.slate500
    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: Theme.layout.hSpacerXS
        AppIcon { name: badge.badge.icon || ""; size: 16; color: badge.tint }
        AppText {
            objectName: "compatibilityBadgeText"
            text: badge.badge.text || ""
            textStyle: Theme.text.captionSmall
            color: badge.tint
            font.weight: Font.DemiBold
            wrapMode: Text.NoWrap
        }
    }
}
