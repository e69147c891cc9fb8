import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// The two update questions the window asks over any page: a newer version (update dialog,
// closed by tapping outside it) and an installer downloaded in this run (install dialog,
// answered only with its buttons). Their state lives in AppContext.updateDialogs.
Item {
    id: view
    anchors.fill: parent
    readonly property UpdateDialogs dialogs: AppContext.updateDialogs

    AppDialog {
        id: updateDialog
        objectName: "updateDialog"
        readonly property bool wanted: view.dialogs.updateDialogOpen
        onWantedChanged: wanted ? open() : close()
        Component.onCompleted: if (wanted) open()
        onClosed: if (view.dialogs.updateDialogOpen) view.dialogs.dismissUpdateDialog()
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        width: Math.min(540, view.width - 2 * Theme.layout.paddingLG)
        title: "Nova atualização disponível"

        ColumnLayout {
            width: parent.width
            spacing: Theme.layout.spacerSM
            AppText {
                Layout.fillWidth: true
                text: "Uma nova versão do Brevindo está disponível."
                textStyle: Theme.text.body
            }
            AppText {
                objectName: "updateCurrentVersion"
                Layout.fillWidth: true
                text: "Versão atual: " + view.dialogs.currentVersion
                textStyle: Theme.text.bodySmall
            }
            AppText {
                objectName: "updateNewVersion"
                Layout.fillWidth: true
                text: "Nova versão: " + view.dialogs.offeredVersion
                textStyle: Theme.text.bodySmall
                color: Theme.colors.slate900
                font.weight: Font.DemiBold
            }
            AppText {
                objectName: "updateNotesHeading"
                Layout.fillWidth: true
                Layout.topMargin: Theme.layout.spacerSM
                visible: view.dialogs.changelog !== ""
                text: "Novidades:"
                textStyle: Theme.text.body
                font.weight: Font.DemiBold
            }
            Rectangle {
                objectName: "updateNotesBox"
                Layout.fillWidth: true
                Layout.preferredHeight: 100
                visible: view.dialogs.changelog !== ""
                radius: Theme.layout.radiusSM
                color: Theme.colors.slate100
                Flickable {
                    id: notes
                    anchors.fill: parent
                    anchors.margins: Theme.layout.spacerSM
                    contentWidth: width
                    contentHeight: notesText.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar {}
                    AppText {
                        id: notesText
                        objectName: "updateNotes"
                        width: notes.width
                        text: view.dialogs.changelog
                        // The server's text, shown as it is: markup in it is neither
                        // rendered nor followed.
                        textFormat: Text.PlainText
                        textStyle: Theme.text.bodySmall
                        color: Theme.colors.slate800
                    }
                }
            }
        }

        footer: Flow {
            layoutDirection: Qt.RightToLeft
            spacing: Theme.layout.hSpacerSM
            padding: Theme.layout.paddingXXL
            topPadding: 0
            AppButton {
                objectName: "updateNowButton"
                text: "Atualizar agora"
                iconName: "system_update"
                onClicked: view.dialogs.updateNow()
            }
            AppButton {
                objectName: "updateLaterButton"
                variant: "secondary"
                text: "Mais tarde"
                onClicked: view.dialogs.later()
            }
            AppButton {
                objectName: "updateIgnoreButton"
                variant: "secondary"
                text: "Ignorar esta versão"
                onClicked: view.dialogs.ignoreVersion()
            }
        }
    }

    AppDialog {
        id: installDialog
        objectName: "installDialog"
        readonly property bool wanted: view.dialogs.installDialogOpen
        onWantedChanged: wanted ? open() : close()
        Component.onCompleted: if (wanted) open()
        closePolicy: Popup.NoAutoClose
        width: Math.min(540, view.width - 2 * Theme.layout.paddingLG)

        header: RowLayout {
            spacing: Theme.layout.hSpacerSM
            AppIcon {
                Layout.leftMargin: Theme.layout.paddingXXL
                Layout.topMargin: Theme.layout.paddingXXL
                name: "download_done"
                size: 28
                color: Theme.colors.emerald
            }
            AppText {
                objectName: "installTitle"
                Layout.fillWidth: true
                Layout.topMargin: Theme.layout.paddingXXL
                Layout.rightMargin: Theme.layout.paddingXXL
                text: "Download Concluído"
                textStyle: Theme.text.h3
            }
        }

        ColumnLayout {
            width: parent.width
            spacing: Theme.layout.spacerMD
            AppText {
                Layout.fillWidth: true
                text: "A atualização foi baixada com sucesso e está pronta para instalação."
                textStyle: Theme.text.body
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: infoRow.implicitHeight + 2 * Theme.layout.spacerMD
                radius: Theme.layout.radiusSM
                color: Theme.tints.blueBox
                border.color: Theme.tints.blueBorder
                RowLayout {
                    id: infoRow
                    anchors.fill: parent
                    anchors.margins: Theme.layout.spacerMD
                    spacing: Theme.layout.hSpacerSM
                    AppIcon { name: "info"; size: 20; color: Theme.colors.blue }
                    AppText {
                        Layout.fillWidth: true
                        text: "Clique em \"Instalar Agora\" para aplicar a atualização."
                        textStyle: Theme.text.bodySmall
                        color: Theme.tints.blueText
                    }
                }
            }
            AppText {
                Layout.fillWidth: true
                text: "A instalação será iniciada automaticamente e o aplicativo será reiniciado."
                textStyle: Theme.text.caption
                color: Theme.colors.slate500
            }
        }

        footer: Flow {
            layoutDirection: Qt.RightToLeft
            spacing: Theme.layout.hSpacerSM
            padding: Theme.layout.paddingXXL
            topPadding: 0
            AppButton {
                objectName: "installNowButton"
                variant: "success"
                iconName: "install_desktop"
                text: "Instalar Agora"
                onClicked: view.dialogs.installNow()
            }
            AppButton {
                objectName: "installLaterButton"
                variant: "secondary"
                text: "Mais tarde"
                onClicked: view.dialogs.postponeInstall()
            }
        }
    }

    AppDialog {
        id: restartDialog
        objectName: "restartDialog"
        readonly property bool wanted: view.dialogs.restartDialogOpen
        onWantedChanged: wanted ? open() : close()
        Component.onCompleted: if (wanted) open()
        onClosed: if (view.dialogs.restartDialogOpen) view.dialogs.restartLater()
        closePolicy: Popup.CloseOnEscape
        width: Math.min(540, view.width - 2 * Theme.layout.paddingLG)
        title: "Nova versão instalada"

        ColumnLayout {
            width: parent.width
            AppText {
                objectName: "restartText"
                Layout.fillWidth: true
                text: "Uma nova versão do Brevindo foi instalada. Reinicie o aplicativo para usá-la."
                textStyle: Theme.text.body
            }
        }

        footer: Flow {
            layoutDirection: Qt.RightToLeft
            spacing: Theme.layout.hSpacerSM
            padding: Theme.layout.paddingXXL
            topPadding: 0
            AppButton {
                objectName: "restartNowButton"
                variant: "success"
                iconName: "restart_alt"
                text: "Reiniciar"
                onClicked: view.dialogs.restartNow()
            }
            AppButton {
                objectName: "restartLaterButton"
                variant: "secondary"
                text: "Mais tarde"
                onClicked: view.dialogs.restartLater()
            }
        }
    }
}
