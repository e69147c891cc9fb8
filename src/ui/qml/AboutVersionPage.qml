import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// "Sobre a Versão": version and build, package and system information, a button that checks
// for updates, and what this version brings. A spinner stands in for the body until the
// package information has been read (or failed to be).
Page {
    id: page
    objectName: "AboutVersionPage"
    property string routeName: "/about-version"
    readonly property AboutVersionController controller: logic

    AboutVersionController {
        id: logic
        onNotice: function(text, kind, durationMs) { AppContext.shell.showSnackBar(text, kind, durationMs) }
    }

    background: Rectangle { color: Theme.colors.slate50 }
    header: AppBar {
        title: "Sobre a Versão"
        iconName: "info"
        onBack: page.StackView.view.pop()
    }

    // A bold label with ":" in a 120-pixel column, then the value.
    component InfoRow: RowLayout {
        property alias label: labelText.text
        property alias value: valueText.text
        property alias valueName: valueText.objectName
        Layout.fillWidth: true
        spacing: Theme.layout.hSpacerSM
        AppText {
            id: labelText
            Layout.preferredWidth: 120
            Layout.alignment: Qt.AlignTop
            text: ""
            textStyle: Theme.text.bodySmall
            color: Theme.colors.slate900
            font.weight: Font.Bold
        }
        AppText {
            id: valueText
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            textStyle: Theme.text.bodySmall
            color: Theme.colors.slate800
            wrapMode: Text.WrapAnywhere
        }
    }

    // A card with a bold heading, a divider and its rows.
    component InfoCard: AppCard {
        id: infoCard
        property string heading
        default property alias rows: rowsColumn.data
        Layout.fillWidth: true
        implicitHeight: cardColumn.implicitHeight + 2 * padding
        ColumnLayout {
            id: cardColumn
            width: parent.width
            spacing: Theme.layout.spacerSM
            AppText {
                Layout.fillWidth: true
                text: infoCard.heading
                textStyle: Theme.text.bodyLarge
                font.weight: Font.Bold
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: Theme.colors.slate200
            }
            ColumnLayout {
                id: rowsColumn
                Layout.fillWidth: true
                spacing: Theme.layout.spacerSM
            }
        }
    }

    Spinner {
        objectName: "aboutLoading"
        anchors.centerIn: parent
        visible: logic.loading
        implicitWidth: 40
        implicitHeight: 40
    }

    Flickable {
        id: flick
        objectName: "aboutBody"
        anchors.fill: parent
        visible: !logic.loading
        contentWidth: width
        contentHeight: cards.implicitHeight + 2 * Theme.layout.paddingXXL
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: cards
            x: (flick.width - width) / 2
            y: Theme.layout.paddingXXL
            width: Math.min(Theme.layout.contentMaxWidth, flick.width - 2 * Theme.layout.pageMargin)
            spacing: Theme.layout.spacerLG

            InfoCard {
                objectName: "aboutVersionCard"
                heading: "Informações da Versão"
                InfoRow { label: "Versão:"; value: logic.version; valueName: "aboutVersion" }
                InfoRow { label: "Build:"; value: logic.buildNumber; valueName: "aboutBuild" }
                InfoRow { label: "Versão completa:"; value: logic.fullVersion; valueName: "aboutFullVersion" }
                InfoRow {
                    visible: logic.packageLoaded
                    label: "Nome do pacote:"
                    value: logic.packageName
                    valueName: "aboutPackageName"
                }
                InfoRow {
                    visible: logic.packageLoaded
                    label: "Build signature:"
                    value: logic.buildSignature
                    valueName: "aboutBuildSignature"
                }
            }

            InfoCard {
                objectName: "aboutSystemCard"
                heading: "Informações do Sistema"
                InfoRow { label: "Plataforma:"; value: logic.platform; valueName: "aboutPlatform" }
                InfoRow { label: "Versão da plataforma:"; value: logic.platformVersion; valueName: "aboutPlatformVersion" }
                InfoRow { label: "Localidade:"; value: logic.localeName; valueName: "aboutLocale" }
            }

            InfoCard {
                objectName: "aboutUpdatesCard"
                heading: "Atualizações"
                AppText {
                    Layout.fillWidth: true
                    text: "Verifique se há novas versões disponíveis para o Brevindo."
                    textStyle: Theme.text.bodySmall
                }
                AppButton {
                    objectName: "aboutCheckButton"
                    Layout.alignment: Qt.AlignHCenter
                    iconName: "system_update"
                    text: "Verificar Atualizações"
                    busy: logic.checking
                    enabled: !logic.checking
                    onClicked: logic.checkForUpdates()
                }
            }

            InfoCard {
                objectName: "aboutNotesCard"
                heading: "Novidades da versão"
                Repeater {
                    model: logic.releaseNotes
                    delegate: AppText {
                        objectName: "aboutNote"
                        required property string modelData
                        Layout.fillWidth: true
                        text: "• " + modelData
                        textStyle: Theme.text.bodySmall
                        color: Theme.colors.slate800
                    }
                }
            }
        }
    }
}
