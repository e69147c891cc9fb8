import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// Printer settings and calibration for one printer, opened from the printer queue page:
// the calibration label (printed with the values as typed) and its preview, the label
// size and the print offsets. The controller holds the values and does the work.
Page {
    id: page
    objectName: "PrinterSettingsPage"
    property string routeName: "/printer-settings"
    property string printerName
    property string printerAddress
    property PrinterSettingsController controller: PrinterSettingsController {}
    // The screen is done; true after the settings were saved.
    signal closed(bool result)

    // The preview's pulse: forwards and backwards, 1400 ms each way.
    property real pulse: 0
    SequentialAnimation on pulse {
        loops: Animation.Infinite
        NumberAnimation { from: 0; to: 1; duration: 1400; easing.type: Easing.InOutQuad }
        NumberAnimation { from: 1; to: 0; duration: 1400; easing.type: Easing.InOutQuad }
    }

    background: Rectangle { color: Theme.colors.slate50 }
    header: Rectangle {
        implicitHeight: Theme.layout.headerHeight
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
                objectName: "backButton"
                Layout.preferredWidth: Theme.layout.headerButton
                Layout.preferredHeight: Theme.layout.headerButton
                contentItem: AppIcon { name: "arrow_back"; size: 22; color: Theme.colors.slate900 }
                background: Rectangle {
                    radius: Theme.layout.radiusMD
                    color: parent.down ? Theme.colors.slate200 : parent.hovered ? Theme.colors.slate100 : "transparent"
                }
                onClicked: page.closed(false)
            }
            PrinterIconView {
                objectName: "settingsPrinterIcon"
                size: 20
                icon: page.controller.printerIcon
            }
            AppText {
                objectName: "appBarTitle"
                text: "Configurações da Impressora"
                textStyle: Theme.text.body
                font.weight: Font.DemiBold
                wrapMode: Text.NoWrap
            }
            AppText {
                objectName: "settingsPrinterName"
                Layout.fillWidth: true
                text: page.controller.printerName
                textStyle: Theme.text.bodySmall
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
            }
        }
    }

    // A card with an icon, a title, an optional description and its content.
    component SectionCard: AppCard {
        id: section
        property string iconName
        property string title
        property string description
        property string titleObjectName
        property Component body
        width: parent ? parent.width : 0
        height: sectionColumn.implicitHeight + 2 * padding
        padding: Theme.layout.paddingXXL
        ColumnLayout {
            id: sectionColumn
            width: parent.width
            spacing: Theme.layout.spacerMD
            RowLayout {
                Layout.fillWidth: true
                spacing: Theme.layout.hSpacerSM
                AppIcon { name: section.iconName; size: 22; color: Theme.colors.slate800 }
                AppText {
                    objectName: section.titleObjectName
                    Layout.fillWidth: true
                    text: section.title
                    textStyle: Theme.text.bodyLarge
                    font.weight: Font.DemiBold
                }
            }
            AppText {
                Layout.fillWidth: true
                visible: section.description !== ""
                text: section.description
                textStyle: Theme.text.bodySmall
            }
            Loader {
                Layout.fillWidth: true
                Layout.topMargin: Theme.layout.spacerSM
                sourceComponent: section.body
            }
        }
    }

    // A millimetre field: label above, hint, "mm" at its right end.
    component MmField: ColumnLayout {
        id: mmField
        property alias field: input
        property string label
        property string hint
        property string fieldName
        signal edited(string text)
        signal focused()
        spacing: Theme.layout.spacerXS
        AppText {
            Layout.fillWidth: true
            text: mmField.label
            textStyle: Theme.text.bodySmall
            font.weight: Font.DemiBold
            color: Theme.colors.slate800
        }
        TextField {
            id: input
            objectName: mmField.fieldName
            Layout.fillWidth: true
            placeholderText: mmField.hint
            placeholderTextColor: Theme.colors.slate400
            font.family: Theme.fontFamily
            font.pixelSize: Theme.text.body.size
            color: Theme.colors.slate900
            leftPadding: 14
            rightPadding: 48
            topPadding: 12
            bottomPadding: 12
            selectByMouse: true
            inputMethodHints: Qt.ImhFormattedNumbersOnly
            background: Rectangle {
                implicitHeight: 48
                radius: Theme.layout.radiusMD
                color: Theme.colors.white
                border.width: input.activeFocus ? 2 : 1
                border.color: input.activeFocus ? Theme.colors.blue : Theme.colors.slate300
                AppText {
                    anchors.right: parent.right
                    anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    text: "mm"
                    textStyle: Theme.text.bodySmall
                    wrapMode: Text.NoWrap
                }
            }
            onTextEdited: mmField.edited(text)
            onActiveFocusChanged: if (activeFocus) mmField.focused()
            onPressed: mmField.focused()
            onAccepted: page.controller.saveAll()
        }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: content.implicitHeight + 2 * Theme.layout.paddingXXL
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            x: (scroller.width - width) / 2
            y: Theme.layout.paddingXXL
            width: Math.min(1024, scroller.width - 2 * Theme.layout.pageMargin)
            spacing: Theme.layout.spacerXL

            SectionCard {
                objectName: "calibrationCard"
                Layout.fillWidth: true
                iconName: "straighten"
                titleObjectName: "calibrationCardTitle"
                title: "Etiqueta de Calibração (tamanho " + page.controller.labelWidth + "x" + page.controller.labelHeight + "mm)"
                description: "Gere uma etiqueta de teste para validar os deslocamentos definidos."
                body: RowLayout {
                    spacing: Theme.layout.hSpacerLG * 2
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        spacing: Theme.layout.spacerMD
                        AppText {
                            Layout.fillWidth: true
                            text: "Use esta etiqueta para calibrar sua impressora. Ajuste os campos de deslocamento e gere a etiqueta para verificar alinhamento e margens."
                            textStyle: Theme.text.body
                        }
                        AppButton {
                            objectName: "printCalibrationButton"
                            variant: "primary"
                            iconName: "print"
                            text: "Imprimir Etiqueta"
                            busy: page.controller.printing
                            enabled: !page.controller.printing
                            onClicked: page.controller.printCalibrationLabel()
                        }
                        AppText {
                            objectName: "horizontalSummary"
                            Layout.fillWidth: true
                            text: "Horizontal: " + (page.controller.horizontalText === "" ? "0.0" : page.controller.horizontalText) + " mm"
                            textStyle: Theme.text.bodySmall
                        }
                        AppText {
                            objectName: "verticalSummary"
                            Layout.fillWidth: true
                            text: "Vertical: " + (page.controller.verticalText === "" ? "0.0" : page.controller.verticalText) + " mm"
                            textStyle: Theme.text.bodySmall
                        }
                    }
                    ColumnLayout {
                        Layout.preferredWidth: 300
                        Layout.maximumWidth: 300
                        Layout.alignment: Qt.AlignTop
                        spacing: Theme.layout.spacerSM
                        AppText {
                            text: "PREVIEW"
                            textStyle: Theme.text.captionSmall
                            font.weight: Font.DemiBold
                            font.letterSpacing: 1
                            color: Theme.colors.slate500
                        }
                        Item {
                            Layout.preferredWidth: 300
                            Layout.preferredHeight: 300 / preview.aspectRatio
                            scale: previewHover.containsMouse ? 1.02 : 1
                            Behavior on scale { NumberAnimation { duration: 160 } }
                            Shadow {
                                radius: 4
                                shadows: [{ opacity: previewHover.containsMouse ? 0.10 : 0.04, dx: 0, dy: 2,
                                            blur: previewHover.containsMouse ? 12 : 6 }]
                            }
                            CalibrationPreviewPainter {
                                id: preview
                                objectName: "calibrationPreview"
                                anchors.fill: parent
                                selectedOffsetType: page.controller.selectedOffsetType
                                horizontalMm: page.controller.horizontalMm
                                verticalMm: page.controller.verticalMm
                                hover: previewHover.containsMouse
                                pulse: page.pulse
                                ppla: page.controller.ppla
                                labelWidthMm: page.controller.labelWidth
                                labelHeightMm: page.controller.labelHeight
                            }
                            MouseArea {
                                id: previewHover
                                anchors.fill: parent
                                hoverEnabled: true
                                acceptedButtons: Qt.NoButton
                            }
                        }
                    }
                }
            }

            SectionCard {
                id: sizeCard
                objectName: "labelSizeCard"
                Layout.fillWidth: true
                iconName: "aspect_ratio"
                title: "Tamanho da Etiqueta"
                description: "Defina as dimensões da etiqueta de calibração (em mm). Máximo: 200mm."
                body: GridLayout {
                    columns: sizeCard.width >= 640 ? 2 : 1
                    columnSpacing: Theme.layout.hSpacerLG
                    rowSpacing: Theme.layout.spacerMD
                    MmField {
                        Layout.fillWidth: true
                        label: "Largura"
                        hint: "ex: 100"
                        fieldName: "widthField"
                        field.text: page.controller.widthText
                        field.validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
                        onEdited: (text) => page.controller.widthText = text
                    }
                    MmField {
                        Layout.fillWidth: true
                        label: "Altura"
                        hint: "ex: 50"
                        fieldName: "heightField"
                        field.text: page.controller.heightText
                        field.validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
                        onEdited: (text) => page.controller.heightText = text
                    }
                }
            }

            SectionCard {
                id: offsetCard
                objectName: "offsetCard"
                Layout.fillWidth: true
                iconName: "open_with"
                title: "Deslocamentos"
                description: "Defina os ajustes de posicionamento da impressão (em mm)."
                body: GridLayout {
                    columns: offsetCard.width >= 640 ? 2 : 1
                    columnSpacing: Theme.layout.hSpacerLG
                    rowSpacing: Theme.layout.spacerMD
                    MmField {
                        id: horizontalField
                        Layout.fillWidth: true
                        label: "Horizontal"
                        hint: "ex: 5,0"
                        fieldName: "horizontalField"
                        field.text: page.controller.horizontalText
                        field.validator: NumberOnlyFormatter {}
                        onEdited: (text) => page.controller.horizontalText = text
                        onFocused: page.controller.selectedOffsetType = "horizontal"
                    }
                    MmField {
                        id: verticalField
                        Layout.fillWidth: true
                        label: "Vertical"
                        hint: "ex: 0,0"
                        fieldName: "verticalField"
                        field.text: page.controller.verticalText
                        field.validator: NumberOnlyFormatter {}
                        onEdited: (text) => page.controller.verticalText = text
                        onFocused: page.controller.selectedOffsetType = "vertical"
                    }
                }
            }

            AppButton {
                objectName: "saveSettingsButton"
                Layout.fillWidth: true
                variant: "success"
                iconName: "save"
                text: "Salvar Configurações"
                onClicked: page.controller.saveAll()
            }
        }
    }

    Connections {
        target: page.controller
        function onNotice(text, tone) {
            const frame = page.ApplicationWindow.window
            if (frame && frame.showSnackBar)
                frame.showSnackBar(text, tone)
        }
        function onCloseRequested(result) { page.closed(result) }
    }

    Component.onCompleted: controller.open(page.printerAddress, page.printerName)
}
