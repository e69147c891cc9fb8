import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// The default printer's cluster as this node sees it, read from the local API server's
// "/cluster/status": the printer key, this node's role, the leader, this node and the
// peers. Given whether the server runs and its port; it fetches when created (with a
// running server) and on "Recarregar", never by itself.
AppCard {
    id: card
    objectName: "clusterCard"
    property bool serverRunning: false
    property int port: 0
    readonly property ClusterCardController controller: logic

    implicitHeight: column.implicitHeight + 2 * padding

    ClusterCardController {
        id: logic
        serverRunning: card.serverRunning
        port: card.port
    }

    // A coloured pill: role, "self", "hasPrinter"/"noPrinter", "leader".
    component Pill: Rectangle {
        property alias text: label.text
        property color textColor: Theme.colors.slate800
        implicitWidth: label.implicitWidth + 2 * Theme.chips.standard.paddingH + 4
        implicitHeight: label.implicitHeight + 2 * Theme.chips.standard.paddingV + 4
        radius: height / 2
        Text {
            id: label
            objectName: parent.objectName !== "" ? parent.objectName + "Text" : ""
            anchors.centerIn: parent
            font.family: Theme.fontFamily
            font.pixelSize: Theme.chips.standard.textSize
            font.weight: Font.DemiBold
            color: parent.textColor
        }
    }

    component Divider: Rectangle {
        Layout.fillWidth: true
        Layout.topMargin: Theme.layout.spacerXS
        Layout.bottomMargin: Theme.layout.spacerXS
        implicitHeight: 1
        color: Theme.colors.slate200
    }

    // "Label: value" with the label in grey.
    component Field: RowLayout {
        property alias label: labelText.text
        property alias value: valueText.text
        property alias valueName: valueText.objectName
        Layout.fillWidth: true
        spacing: Theme.layout.hSpacerXS
        AppText {
            id: labelText
            textStyle: Theme.text.bodySmall
            wrapMode: Text.NoWrap
        }
        AppText {
            id: valueText
            Layout.fillWidth: true
            textStyle: Theme.text.bodySmall
            color: Theme.colors.slate900
            font.weight: Font.DemiBold
            wrapMode: Text.WrapAnywhere
        }
    }

    ColumnLayout {
        id: column
        width: parent.width
        spacing: Theme.layout.spacerSM

        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.layout.hSpacerSM
            AppIcon { name: "groups"; color: Theme.colors.slate800 }
            AppText {
                objectName: "clusterTitle"
                Layout.fillWidth: true
                text: "Cluster P2P por Impressora"
                textStyle: Theme.text.bodyLarge
                font.weight: Font.DemiBold
            }
            AppButton {
                objectName: "clusterRefreshButton"
                variant: "secondary"
                iconName: "refresh"
                text: "Recarregar"
                busy: logic.loading
                enabled: !logic.loading
                onClicked: logic.refresh()
            }
        }
        AppText {
            Layout.fillWidth: true
            text: "Mostra os dispositivos conectados à mesma impressora (líder e followers)."
            textStyle: Theme.text.bodySmall
        }

        // Whether hellos and removals are signed here: a set secret shows only as masked.
        RowLayout {
            objectName: "clusterSecretRow"
            Layout.fillWidth: true
            spacing: Theme.layout.hSpacerXS
            AppIcon {
                name: logic.secretConfigured ? "lock" : "lock_open"
                size: 18
                color: logic.secretConfigured ? Theme.colors.emerald : Theme.colors.slate500
            }
            AppText {
                text: "Segredo do cluster: "
                textStyle: Theme.text.bodySmall
                wrapMode: Text.NoWrap
            }
            AppText {
                objectName: "clusterSecretState"
                Layout.fillWidth: true
                text: logic.secretConfigured ? "•••••••• (configurado)" : "não configurado"
                textStyle: Theme.text.bodySmall
                font.weight: Font.DemiBold
                color: logic.secretConfigured ? Theme.colors.slate900 : Theme.colors.slate500
            }
        }

        AppText {
            objectName: "clusterServerHint"
            Layout.fillWidth: true
            visible: !card.serverRunning
            text: "Inicie o servidor API para visualizar o status do cluster."
            textStyle: Theme.text.bodySmall
            color: Theme.colors.orange
        }

        RowLayout {
            objectName: "clusterLoading"
            visible: card.serverRunning && logic.loading
            spacing: Theme.layout.hSpacerSM
            Spinner {}
            AppText {
                text: "Consultando..."
                textStyle: Theme.text.bodySmall
                wrapMode: Text.NoWrap
            }
        }

        AppText {
            objectName: "clusterError"
            Layout.fillWidth: true
            visible: card.serverRunning && !logic.loading && logic.errorText !== ""
            text: logic.errorText
            textStyle: Theme.text.bodySmall
            color: Theme.colors.red
        }

        ColumnLayout {
            objectName: "clusterDocument"
            Layout.fillWidth: true
            visible: card.serverRunning && !logic.loading && logic.errorText === "" && logic.hasDocument
            spacing: Theme.layout.spacerSM

            Field {
                label: "Impressora alvo: "
                value: logic.printerKey
                valueName: "clusterPrinterKey"
            }
            RowLayout {
                spacing: Theme.layout.hSpacerXS
                AppText {
                    text: "Papel do nó: "
                    textStyle: Theme.text.bodySmall
                    wrapMode: Text.NoWrap
                }
                Pill {
                    objectName: "clusterRoleChip"
                    text: logic.role
                    color: logic.isLeader ? Theme.tints.greenBackground : Theme.tints.blueBackground
                    textColor: logic.isLeader ? Theme.tints.greenText : Theme.tints.blueText
                }
            }
            Field {
                label: "Líder atual: "
                value: logic.leaderId
                valueName: "clusterLeader"
            }

            Divider { visible: logic.hasSelf }
            RowLayout {
                objectName: "clusterSelfRow"
                Layout.fillWidth: true
                visible: logic.hasSelf
                spacing: Theme.layout.hSpacerSM
                AppIcon { Layout.alignment: Qt.AlignTop; name: "computer"; color: Theme.colors.slate800 }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Flow {
                        Layout.fillWidth: true
                        spacing: Theme.layout.hSpacerSM
                        AppText {
                            objectName: "clusterSelfNodeId"
                            width: Math.min(implicitWidth, parent.width)
                            text: logic.selfNodeId
                            textStyle: Theme.text.body
                            font.weight: Font.DemiBold
                            wrapMode: Text.WrapAnywhere
                        }
                        Pill { text: "self"; color: Theme.colors.slate100 }
                    }
                    AppText {
                        objectName: "clusterSelfDetail"
                        Layout.fillWidth: true
                        text: logic.selfDetail
                        textStyle: Theme.text.caption
                        color: Theme.colors.slate500
                    }
                }
            }

            Divider {}
            AppText {
                Layout.fillWidth: true
                text: "Dispositivos no cluster:"
                textStyle: Theme.text.body
                font.weight: Font.DemiBold
            }
            AppText {
                objectName: "clusterNoPeers"
                Layout.fillWidth: true
                visible: logic.peers.length === 0
                text: "Nenhum peer registrado ainda."
                textStyle: Theme.text.bodySmall
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: logic.peers
                    delegate: RowLayout {
                        objectName: "clusterPeerRow"
                        required property var modelData
                        readonly property string nodeId: modelData.nodeId
                        Layout.fillWidth: true
                        spacing: Theme.layout.hSpacerSM
                        AppIcon {
                            objectName: "clusterPeerIcon"
                            Layout.alignment: Qt.AlignTop
                            name: modelData.isLeader ? "star" : "device_hub"
                            color: modelData.isLeader ? Theme.tints.leaderIcon : Theme.tints.nodeIcon
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Flow {
                                Layout.fillWidth: true
                                spacing: Theme.layout.hSpacerSM
                                AppText {
                                    objectName: "clusterPeerNodeId"
                                    width: Math.min(implicitWidth, parent.width)
                                    text: modelData.nodeId
                                    textStyle: Theme.text.body
                                    font.weight: Font.DemiBold
                                    wrapMode: Text.WrapAnywhere
                                }
                                Pill {
                                    objectName: "clusterPeerPrinterChip"
                                    text: modelData.hasPrinter ? "hasPrinter" : "noPrinter"
                                    color: modelData.hasPrinter ? Theme.tints.greenBackground : Theme.tints.redBackground
                                    textColor: modelData.hasPrinter ? Theme.tints.greenText : Theme.tints.redText
                                }
                                Pill {
                                    objectName: "clusterPeerLeaderChip"
                                    visible: modelData.isLeader
                                    text: "leader"
                                    color: Theme.tints.amberBackground
                                    textColor: Theme.tints.amberText
                                }
                            }
                            AppText {
                                objectName: "clusterPeerDetail"
                                Layout.fillWidth: true
                                text: modelData.detail
                                textStyle: Theme.text.caption
                                color: Theme.colors.slate500
                            }
                        }
                    }
                }
            }

            AppText {
                objectName: "clusterLastQuery"
                Layout.fillWidth: true
                visible: logic.lastQuery !== ""
                text: "Última consulta: " + logic.lastQuery
                textStyle: Theme.text.caption
            }
        }
    }
}
