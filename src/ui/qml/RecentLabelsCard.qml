import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// "Últimas etiquetas": the newest jobs the default printer got, each with its picture, time,
// pages and status, and a button that prints the same bytes again.
AppCard {
    id: card
    objectName: "recentLabelsCard"
    // The printer whose labels are shown.
    property string printerAddress
    readonly property alias model: jobs

    height: column.implicitHeight + 2 * padding
    padding: Theme.layout.paddingXXL

    RecentJobsModel {
        id: jobs
        printerAddress: card.printerAddress
        onReprintFinished: function(ok, title, message) { AppContext.shell.showToast(title, message, !ok) }
    }

    ColumnLayout {
        id: column
        width: parent.width
        spacing: Theme.layout.spacerMD
        RowLayout {
            spacing: Theme.layout.hSpacerSM
            AppIcon { name: "receipt_long"; color: Theme.colors.slate800 }
            AppText {
                objectName: "recentLabelsTitle"
                Layout.fillWidth: true
                text: "Últimas etiquetas"
                textStyle: Theme.text.bodyLarge
                font.weight: Font.DemiBold
            }
        }
        AppText {
            objectName: "recentLabelsEmpty"
            visible: jobs.count === 0
            Layout.fillWidth: true
            text: "Nenhuma etiqueta impressa nesta impressora ainda."
            textStyle: Theme.text.bodySmall
            wrapMode: Text.WordWrap
        }
        Repeater {
            model: jobs
            delegate: Rectangle {
                id: row
                objectName: "recentLabel"
                required property int index
                required property string jobId
                required property string timeText
                required property int pages
                required property string status
                required property string statusText
                required property string error
                required property string thumbnail
                Layout.fillWidth: true
                implicitHeight: rowLayout.implicitHeight + 2 * Theme.layout.spacerSM
                radius: Theme.layout.radiusMD
                color: index % 2 === 0 ? Theme.colors.slate50 : Theme.colors.white
                RowLayout {
                    id: rowLayout
                    anchors.fill: parent
                    anchors.margins: Theme.layout.spacerSM
                    spacing: Theme.layout.hSpacerMD
                    Rectangle {
                        Layout.alignment: Qt.AlignVCenter
                        implicitWidth: 96
                        implicitHeight: 56
                        color: Theme.colors.white
                        border.color: Theme.colors.slate200
                        radius: Theme.layout.radiusSM
                        Image {
                            objectName: "recentLabelThumbnail"
                            anchors.fill: parent
                            anchors.margins: 3
                            visible: row.thumbnail !== ""
                            source: row.thumbnail
                            fillMode: Image.PreserveAspectFit
                            smooth: true
                            mipmap: true
                        }
                        AppIcon {
                            anchors.centerIn: parent
                            visible: row.thumbnail === ""
                            name: "description"
                            color: Theme.colors.slate400
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        RowLayout {
                            spacing: Theme.layout.hSpacerSM
                            AppText {
                                objectName: "recentLabelTime"
                                text: row.timeText
                                textStyle: Theme.text.body
                                font.weight: Font.DemiBold
                            }
                            AppText {
                                objectName: "recentLabelPages"
                                text: row.pages === 1 ? "1 página" : row.pages + " páginas"
                                textStyle: Theme.text.bodySmall
                            }
                            // Keeps the row packed to the left however wide the card is.
                            Item { Layout.fillWidth: true }
                        }
                        RowLayout {
                            spacing: Theme.layout.hSpacerXS
                            AppIcon {
                                size: 16
                                name: row.status === "printed" ? "check_circle" : row.status === "failed" ? "error" : "schedule"
                                color: statusLabel.color
                            }
                            AppText {
                                id: statusLabel
                                objectName: "recentLabelStatus"
                                text: row.statusText
                                textStyle: Theme.text.bodySmall
                                font.weight: Font.DemiBold
                                color: row.status === "printed" ? Theme.colors.emerald
                                     : row.status === "failed" ? Theme.colors.red : Theme.colors.amber
                            }
                            Item { Layout.fillWidth: true }
                        }
                        AppText {
                            objectName: "recentLabelError"
                            Layout.fillWidth: true
                            visible: row.status === "failed" && row.error !== ""
                            text: row.error
                            textStyle: Theme.text.bodySmall
                            color: Theme.colors.red
                            wrapMode: Text.WordWrap
                        }
                    }
                    AppButton {
                        objectName: "reprintButton"
                        Layout.alignment: Qt.AlignVCenter
                        variant: "secondary"
                        iconName: "replay"
                        text: "Reimprimir"
                        enabled: !jobs.reprinting
                        busy: jobs.reprinting
                        onClicked: jobs.reprint(row.jobId)
                    }
                }
            }
        }
    }
}
