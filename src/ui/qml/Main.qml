import QtQuick
import QtQuick.Controls.Basic
import Brevindo

// Application frame (`MyApp`): the navigator with the home screen, and over every page
// the update banner, the toasts and the snack bars.
ApplicationWindow {
    id: app
    objectName: "MyApp"
    title: "Brevindo"
    width: 1280
    height: 800
    minimumWidth: Theme.layout.minWindowWidth
    minimumHeight: Theme.layout.minWindowHeight
    visible: true
    color: Theme.colors.white
    font.family: Theme.fontFamily

    function showSnackBar(text, tone, durationMs) { snackBars.show(text, tone, durationMs) }
    function showToast(title, message, isError) { toasts.show(title, message, isError) }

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

    // Over the bottom edge of every page while an update runs.
    UpdateBannerView { id: banner }
    // A newer version and a downloaded installer are offered over whatever page is shown.
    UpdateDialogsView {}
    ToastHost {
        id: toasts
        bottomInset: (banner.visible ? banner.height : 0) + snackBars.occupied
    }
    SnackBarHost {
        id: snackBars
        bottomInset: banner.visible ? banner.height : 0
    }

    Connections {
        target: AppContext.home
        function onToast(title, message, isError) { toasts.show(title, message, isError) }
    }
    Connections {
        target: AppContext.updateDialogs
        function onNotice(text, kind, durationMs) { snackBars.show(text, kind, durationMs) }
    }
    Connections {
        target: AppContext.shell
        function onSnackBar(text, kind, durationMs) { snackBars.show(text, kind, durationMs) }
        function onToast(title, message, isError) { toasts.show(title, message, isError) }
    }
}
