import QtQuick
import QtQuick.Controls.Basic
import Brevindo

// Application frame: the navigator with the home screen, the toast overlay and the
// snack-bar messenger.
ApplicationWindow {
    id: app
    objectName: "MyApp"
    title: "Brevindo"
    width: 1100
    height: 720
    visible: true
    color: "white"
    font.family: Theme.fontFamily

    function showSnackBar(text) {
        snackText.text = text
        snackBar.open()
        snackTimer.restart()
    }

    StackView {
        id: navigator
        objectName: "navigator"
        anchors.fill: parent
        initialItem: BrevindoHome {}
        onCurrentItemChanged: {
            if (currentItem)
                AppContext.routeObserver.didPush(currentItem.routeName || "", currentItem.objectName || "")
            else
                AppContext.routeObserver.didPop("", "")
        }
    }

    AppToast { id: toast; objectName: "toast" }

    Popup {
        id: snackBar
        objectName: "snackBar"
        x: (app.width - width) / 2
        y: app.height - height - 24
        padding: 12
        closePolicy: Popup.NoAutoClose
        background: Rectangle { radius: 6; color: "#323232" }
        contentItem: Text { id: snackText; color: "white"; font.family: Theme.fontFamily; font.pixelSize: 14 }
        Timer { id: snackTimer; interval: 4000; onTriggered: snackBar.close() }
    }

    Connections {
        target: AppContext.home
        function onToast(title, message, isError) { toast.show(title, message, isError) }
    }
    Connections {
        target: AppContext.shell
        function onSnackBar(text) { app.showSnackBar(text) }
    }
}
