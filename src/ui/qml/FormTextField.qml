import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// A labelled text field of the add-printer forms: label above, leading icon, optional
// drop-down button, the help text below (replaced by the error message when there is one).
// A read-only field is a picker: tapping it, or its button, asks for the choice.
ColumnLayout {
    id: field
    property alias text: input.text
    property alias input: input
    property alias validator: input.validator
    property string label
    property string helpText
    property string hint
    property string iconName
    property bool readOnly: false
    property bool dropDown: false
    property string errorText
    property int inputMethodHints: Qt.ImhNone
    // Tab stays in the field and is handed to tabPressed instead of moving the focus.
    property bool captureTab: false
    signal pickRequested()
    signal tabPressed()
    spacing: Theme.layout.spacerXS

    AppText {
        Layout.fillWidth: true
        text: field.label
        textStyle: Theme.text.caption
        color: field.errorText !== "" ? Theme.colors.red : Theme.colors.slate800
        font.weight: Font.DemiBold
    }
    TextField {
        id: input
        objectName: field.objectName + "Input"
        Layout.fillWidth: true
        readOnly: field.readOnly
        placeholderText: field.hint
        placeholderTextColor: Theme.colors.slate400
        inputMethodHints: field.inputMethodHints
        font.family: Theme.fontFamily
        font.pixelSize: Theme.text.body.size
        color: Theme.colors.slate900
        leftPadding: 44
        rightPadding: field.dropDown ? 44 : 12
        topPadding: 12
        bottomPadding: 12
        selectByMouse: !field.readOnly
        Keys.onTabPressed: (event) => {
            event.accepted = field.captureTab
            if (field.captureTab)
                field.tabPressed()
        }
        background: Rectangle {
            implicitHeight: 48
            radius: Theme.layout.radiusMD
            color: field.readOnly ? Theme.colors.slate50 : Theme.colors.white
            border.width: input.activeFocus ? 2 : 1
            border.color: field.errorText !== "" ? Theme.colors.red
                        : input.activeFocus ? Theme.colors.slate800 : Theme.colors.slate300
        }
        AppIcon {
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            name: field.iconName
            size: 22
            color: Theme.colors.slate500
        }
        TapHandler {
            enabled: field.readOnly
            onTapped: field.pickRequested()
        }
        ToolButton {
            objectName: field.objectName + "DropDown"
            visible: field.dropDown
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            contentItem: AppIcon { name: "arrow_drop_down"; size: 26; color: Theme.colors.slate800 }
            background: Rectangle {
                implicitWidth: 36
                implicitHeight: 36
                radius: Theme.layout.radiusMD
                color: parent.down ? Theme.colors.slate200 : parent.hovered ? Theme.colors.slate100 : "transparent"
            }
            onClicked: field.pickRequested()
        }
    }
    AppText {
        objectName: field.objectName + "Message"
        Layout.fillWidth: true
        visible: text !== ""
        text: field.errorText !== "" ? field.errorText : field.helpText
        textStyle: Theme.text.captionSmall
        color: field.errorText !== "" ? Theme.colors.red : Theme.colors.slate500
    }
}
