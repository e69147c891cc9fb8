import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// Home screen: header bar and the page stack (the printer queue page; the header's image
// button switches to the image-to-ZPL page and back).
Page {
    id: home
    objectName: "BrevindoHome"
    property string routeName: "/"
    // This screen's logic; the process-wide instance the program built.
    property HomeController controller: AppContext.home
    signal settingsRequested()

    background: Rectangle { color: Theme.colors.white }

    header: Rectangle {
        id: headerBar
        objectName: "headerBar"
        height: Theme.layout.headerHeight
        color: Theme.colors.white
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Theme.colors.slate200
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.layout.paddingLG
            anchors.rightMargin: Theme.layout.paddingLG
            spacing: Theme.layout.hSpacerMD

            ToolButton {
                // The image-to-ZPL page and back to the printer queue.
                objectName: "imageToZplButton"
                Layout.preferredWidth: Theme.layout.headerButton
                Layout.preferredHeight: Theme.layout.headerButton
                contentItem: AppIcon {
                    name: "image"
                    size: 22
                    color: pages.currentIndex === 1 ? Theme.colors.slate900 : Theme.colors.slate500
                }
                background: Rectangle {
                    radius: Theme.layout.radiusMD
                    color: parent.down || pages.currentIndex === 1 ? Theme.colors.slate200 : parent.hovered ? Theme.colors.slate100 : "transparent"
                }
                onClicked: pages.currentIndex = pages.currentIndex === 1 ? 0 : 1
            }
            ToolButton {
                objectName: "settingsButton"
                Layout.preferredWidth: Theme.layout.headerButton
                Layout.preferredHeight: Theme.layout.headerButton
                contentItem: AppIcon {
                    name: "settings"
                    size: 22
                    color: Theme.colors.slate500
                }
                background: Rectangle {
                    radius: Theme.layout.radiusMD
                    color: parent.down ? Theme.colors.slate200 : parent.hovered ? Theme.colors.slate100 : "transparent"
                }
                onClicked: home.settingsRequested()
            }
            Rectangle {
                Layout.preferredWidth: 1
                Layout.preferredHeight: 28
                color: Theme.colors.slate200
            }
            Rectangle {
                Layout.preferredWidth: Theme.layout.headerButton
                Layout.preferredHeight: Theme.layout.headerButton
                radius: Theme.layout.radiusMD
                color: Theme.colors.slate100
                AppIcon {
                    anchors.centerIn: parent
                    name: "print"
                    size: 22
                    color: Theme.colors.slate800
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                AppText {
                    objectName: "homeTitle"
                    Layout.fillWidth: true
                    text: "Área de impressão"
                    textStyle: Theme.text.body
                    font.weight: Font.DemiBold
                    wrapMode: Text.NoWrap
                    elide: Text.ElideRight
                }
                AppText {
                    objectName: "homeSubtitle"
                    Layout.fillWidth: true
                    text: "Processar e enviar etiquetas para a impressora"
                    textStyle: Theme.text.caption
                    wrapMode: Text.NoWrap
                    elide: Text.ElideRight
                }
            }
            VersionChip {
                objectName: "versionChip"
                text: home.controller.version
            }
        }
    }

    // The page stack: the printer queue page is shown; the image-to-ZPL page and one
    // printer setup screen are built and kept alive out of sight, so their opening work
    // runs with the home screen.
    StackLayout {
        id: pages
        objectName: "homePages"
        anchors.fill: parent
        currentIndex: 0
        PrinterQueuePage { id: queuePage; navigator: home.StackView.view }
        ImageToZplPage { onBackRequested: pages.currentIndex = 0 }
        PrinterSetupPage { hiddenInstance: true }
    }
    // Other code reaches the queue page through the home screen (updateDefaultPrinter).
    readonly property Item queuePage: queuePage

    Component {
        id: advancedSettings
        ProtectedAdvancedSettingsPage {}
    }
    onSettingsRequested: home.StackView.view.push(advancedSettings, {
        serverRunning: home.controller.serverRunning,
        port: home.controller.port
    })

    // Floating preview of the last image received from a PDF conversion.
    AppCard {
        id: preview
        objectName: "imagePreview"
        variant: "elevated"
        visible: home.controller.previewVisible
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: Theme.layout.spacerXL
        anchors.rightMargin: Theme.layout.spacerXL
        width: 300 + 2 * padding
        height: previewColumn.implicitHeight + 2 * padding
        ColumnLayout {
            id: previewColumn
            width: 300
            spacing: Theme.layout.spacerSM
            RowLayout {
                Layout.fillWidth: true
                AppText {
                    Layout.fillWidth: true
                    text: "Preview da Imagem"
                    textStyle: Theme.text.body
                    font.weight: Font.DemiBold
                }
                ToolButton {
                    objectName: "previewClose"
                    contentItem: AppIcon { name: "close"; size: 20 }
                    onClicked: home.controller.closePreview()
                }
            }
            Image {
                Layout.preferredWidth: 300
                Layout.preferredHeight: 300
                fillMode: Image.PreserveAspectFit
                objectName: "previewImage"
                source: home.controller.previewSource
                cache: false
                AppText {
                    anchors.centerIn: parent
                    visible: parent.status === Image.Error || (parent.status === Image.Ready && parent.sourceSize.width === 0)
                    text: "Não foi possível exibir a imagem"
                    textStyle: Theme.text.caption
                }
            }
        }
    }

    Component.onCompleted: home.controller.initializeApp()
    Component.onDestruction: { home.controller.unmount(); home.controller.stopApiServer() }
}
