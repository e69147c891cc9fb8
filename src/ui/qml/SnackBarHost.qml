import QtQuick
import Brevindo

// Short messages at the bottom of the window, one at a time: a message that arrives while
// another is shown waits for its turn. A tone ("success" green, "error" red, "warning"
// orange) colours the bar; without one it is the usual dark grey. A message may ask for its
// own duration (milliseconds; 0 or none: the usual time).
Item {
    id: host
    objectName: "snackBarHost"
    anchors.fill: parent
    z: 1001
    property var pending: []
    readonly property string current: bar.visible ? label.text : ""
    readonly property string currentTone: bar.visible ? bar.tone : ""
    // Height kept free at the bottom of the window (the update banner).
    property real bottomInset: 0
    // What the bar takes from the bottom of the window while shown.
    readonly property real occupied: bar.visible ? bar.height + Theme.notices.snackBarBottom : 0

    function show(text, tone, durationMs) {
        if (bar.visible) {
            pending = pending.concat([{ text: text, tone: tone || "", durationMs: durationMs || 0 }])
            return
        }
        label.text = text
        bar.tone = tone || ""
        timer.interval = durationMs > 0 ? durationMs : Theme.notices.snackBarDuration
        bar.visible = true
        timer.restart()
    }

    Rectangle {
        id: bar
        objectName: "snackBar"
        property string tone
        visible: false
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: host.bottomInset + Theme.notices.snackBarBottom
        width: Math.min(label.implicitWidth + 2 * Theme.layout.paddingLG, host.width - 2 * Theme.layout.paddingLG)
        height: label.implicitHeight + 2 * Theme.layout.spacerMD
        radius: Theme.layout.radiusSM
        color: tone === "success" ? Theme.colors.emerald : tone === "error" ? Theme.colors.red
            : tone === "warning" ? Theme.colors.orange : Theme.colors.snackBar
        AppText {
            id: label
            objectName: "snackBarText"
            anchors.fill: parent
            anchors.leftMargin: Theme.layout.paddingLG
            anchors.rightMargin: Theme.layout.paddingLG
            verticalAlignment: Text.AlignVCenter
            textStyle: Theme.text.caption
            color: Theme.colors.white
        }
    }
    Timer {
        id: timer
        interval: Theme.notices.snackBarDuration
        onTriggered: {
            bar.visible = false
            if (host.pending.length > 0) {
                const next = host.pending[0]
                host.pending = host.pending.slice(1)
                host.show(next.text, next.tone, next.durationMs)
            }
        }
    }
}
