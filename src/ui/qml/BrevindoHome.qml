import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// Home screen: header bar and the page stack (only the first page is ever shown).
Page {
    id: home
    objectName: "BrevindoHome"
    property string routeName: "/"
    // This screen's logic; the process-wide instance the program built.
    property HomeController controller: AppContext.home
    signal settingsRequested()

    background: Rectangle { color: "white" }

    header: Rectangle {
        id: headerBar
        objectName: "headerBar"
        height: 64
        color: "white"
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Theme.divider
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 12

            ToolButton {
                objectName: "settingsButton"
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
                contentItem: Text {
                    text: "settings"
                    font.family: Theme.iconFamily
                    font.pixelSize: 22
                    color: Theme.textSecondary
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: home.settingsRequested()
            }
            Rectangle {
                Layout.preferredWidth: 1
                Layout.preferredHeight: 28
                color: Theme.divider
            }
            Rectangle {
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
                radius: 10
                color: "#F1F5F9"
                Text {
                    anchors.centerIn: parent
                    text: "print"
                    font.family: Theme.iconFamily
                    font.pixelSize: 22
                    color: Theme.primary
                }
            }
            Column {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "homeTitle"
                    text: "Área de impressão"
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    color: Theme.textPrimary
                }
                Text {
                    objectName: "homeSubtitle"
                    text: "Processar e enviar etiquetas para a impressora"
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    color: Theme.textCaption
                }
            }
            VersionChip {
                objectName: "versionChip"
                text: home.controller.version
            }
        }
    }

    // The page stack: the printer queue, the image-to-ZPL and the printer setup pages
    // are built here as they arrive; only the first is shown.
    StackLayout {
        id: pages
        objectName: "homePages"
        anchors.fill: parent
        currentIndex: 0
        Item { objectName: "queuePage" }
    }

    // Floating preview of the last image received from a PDF conversion.
    Rectangle {
        id: preview
        objectName: "imagePreview"
        visible: false
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: 20
        anchors.rightMargin: 20
        width: 332
        height: previewColumn.implicitHeight + 16
        radius: 12
        color: "white"
        border.color: Theme.cardBorder
        Column {
            id: previewColumn
            anchors.fill: parent
            anchors.margins: 8
            spacing: 8
            RowLayout {
                width: parent.width
                Text {
                    Layout.fillWidth: true
                    text: "Preview da Imagem"
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: Theme.textPrimary
                }
                ToolButton {
                    objectName: "previewClose"
                    text: "close"
                    font.family: Theme.iconFamily
                    onClicked: home.controller.closePreview()
                }
            }
            Image {
                width: 300
                height: 300
                fillMode: Image.PreserveAspectFit
                source: home.controller.lastPreviewImage
                cache: false
            }
        }
    }

    Connections {
        target: home.controller
        function onPreviewRequested() { preview.visible = true }
        function onPreviewClosed() { preview.visible = false }
    }

    Component.onCompleted: home.controller.initializeApp()
    Component.onDestruction: { home.controller.unmount(); home.controller.stopApiServer() }
}
