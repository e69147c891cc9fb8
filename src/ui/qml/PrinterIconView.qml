import QtQuick
import QtQuick.Controls.Basic
import Brevindo

// A printer's icon as the catalog describes it (printerIconMap): the catalog picture
// when there is one (the symbol while it loads or when it fails), else the brand's or
// the generic symbol, and the "NÃO TÉRMICA" band over non-thermal printers.
Item {
    id: view
    property var icon: ({})
    property int size: icon.size || 40
    implicitWidth: size
    implicitHeight: size

    Image {
        id: picture
        anchors.fill: parent
        visible: view.icon.kind === "image" && status === Image.Ready
        source: view.icon.kind === "image" ? view.icon.imageUrl : ""
        fillMode: Image.PreserveAspectFit
        asynchronous: true
    }
    Spinner {
        anchors.centerIn: parent
        visible: view.icon.kind === "image" && picture.status === Image.Loading
    }
    AppIcon {
        anchors.centerIn: parent
        visible: !picture.visible
        name: view.icon.iconName || "print"
        size: view.size
        color: view.icon.color || Theme.colors.slate500
        opacity: view.icon.opacity === undefined ? 1 : view.icon.opacity
    }
    Rectangle {
        visible: view.icon.nonThermalBanner === true
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.bottomMargin: view.icon.bannerBottomOffset || 0
        height: view.icon.bannerHeight || 0
        radius: view.icon.bannerCornerRadius || 0
        color: view.icon.bannerColor || Theme.colors.red
        opacity: view.icon.bannerOpacity || 0.8
    }
    Text {
        visible: view.icon.nonThermalBanner === true
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: view.icon.bannerBottomOffset || 0
        height: view.icon.bannerHeight || 0
        verticalAlignment: Text.AlignVCenter
        text: view.icon.bannerText || ""
        font.family: Theme.fontFamily
        font.pixelSize: Math.max(6, view.icon.bannerFontSize || 0)
        font.bold: true
        color: Theme.colors.white
    }
}
