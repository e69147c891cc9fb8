import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Brevindo

// "Selecionar Impressora": the catalog's printers that fit the screen's connection, filtered
// by the search field. The search field edits the screen's printer text itself (`text`);
// tapping a row chooses it.
AppDialog {
    id: dialog
    objectName: "printerDialog"
    property string text
    property var rows: []
    signal textEdited(string text)
    signal chosen(string text)
    parent: T.Overlay.overlay
    title: "Selecionar Impressora"
    width: parent ? parent.width * 0.8 : 600
    height: parent ? parent.height * 0.6 : 400
    padding: Theme.layout.paddingLG
    onOpened: search.forceActiveFocus()

    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.layout.spacerMD
        TextField {
            id: search
            objectName: "printerSearchField"
            Layout.fillWidth: true
            text: dialog.text
            placeholderText: "Buscar impressora..."
            placeholderTextColor: Theme.colors.slate400
            font.family: Theme.fontFamily
            font.pixelSize: Theme.text.body.size
            leftPadding: 40
            onTextEdited: dialog.textEdited(text)
            background: Rectangle {
                implicitHeight: 44
                radius: Theme.layout.radiusMD
                border.width: search.activeFocus ? 2 : 1
                border.color: search.activeFocus ? Theme.colors.slate800 : Theme.colors.slate300
            }
            AppIcon {
                anchors.left: parent.left
                anchors.leftMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                name: "search"
                size: 20
            }
        }
        ListView {
            id: list
            objectName: "printerRows"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: dialog.rows
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            delegate: ItemDelegate {
                id: row
                objectName: "printerRow"
                required property var modelData
                property string printerText: modelData.text
                width: list.width
                padding: Theme.layout.spacerSM
                contentItem: RowLayout {
                    spacing: Theme.layout.hSpacerMD
                    PrinterIconView { size: 32; icon: row.modelData.icon || ({}) }
                    AppText {
                        Layout.fillWidth: true
                        text: row.modelData.text
                        textStyle: Theme.text.body
                        wrapMode: Text.NoWrap
                        elide: Text.ElideRight
                    }
                    Rectangle {
                        implicitWidth: badgeText.implicitWidth + 12
                        implicitHeight: badgeText.implicitHeight + 4
                        radius: 4
                        readonly property color level: row.modelData.color
                        color: Theme.withAlpha(level, 0.8)
                        Text {
                            id: badgeText
                            objectName: "printerRowBadge"
                            anchors.centerIn: parent
                            text: row.modelData.badge
                            font.family: Theme.fontFamily
                            font.pixelSize: 10
                            font.bold: true
                            color: Theme.colors.white
                        }
                    }
                }
                onClicked: dialog.chosen(modelData.text)
            }
        }
    }
}
