import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import Brevindo

// The image-to-ZPL page, kept alive in the home screen's stack (so its state survives
// switching pages): pick an image, choose the method and a pixel size, convert, look at
// the black-and-white result, copy or save the ZPL text. It prints nothing.
Item {
    id: page
    objectName: "ImageToZplPage"
    property string routeName: "/image-to-zpl"
    property ImageToZplController controller: ImageToZplController {}
    signal backRequested()

    Rectangle { anchors.fill: parent; color: Theme.colors.slate50 }

    // Title bar.
    Rectangle {
        id: titleBar
        anchors.left: parent.left
        anchors.right: parent.right
        height: Theme.layout.headerHeight
        color: Theme.colors.white
        z: 1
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
                objectName: "imageToZplBackButton"
                Layout.preferredWidth: Theme.layout.headerButton
                Layout.preferredHeight: Theme.layout.headerButton
                contentItem: AppIcon { name: "arrow_back"; size: 22; color: Theme.colors.slate900 }
                background: Rectangle {
                    radius: Theme.layout.radiusMD
                    color: parent.down ? Theme.colors.slate200 : parent.hovered ? Theme.colors.slate100 : "transparent"
                }
                onClicked: page.backRequested()
            }
            AppText {
                objectName: "imageToZplTitle"
                Layout.fillWidth: true
                text: "🖼️ Conversor de Imagem para ZPL"
                textStyle: Theme.text.bodyLarge
                font.weight: Font.DemiBold
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
            }
        }
    }

    // A card with a title line and its content.
    component Section: AppCard {
        id: section
        property string title
        property string titleObjectName
        property Component body
        property Component trailing
        height: sectionColumn.implicitHeight + 2 * padding
        padding: Theme.layout.paddingXXL
        ColumnLayout {
            id: sectionColumn
            width: parent.width
            spacing: Theme.layout.spacerMD
            RowLayout {
                Layout.fillWidth: true
                AppText {
                    objectName: section.titleObjectName
                    Layout.fillWidth: true
                    text: section.title
                    textStyle: Theme.text.bodyLarge
                    font.weight: Font.DemiBold
                }
                Loader {
                    id: trailingLoader
                    Layout.preferredWidth: item ? item.implicitWidth : 0
                    sourceComponent: section.trailing
                }
            }
            Loader {
                Layout.fillWidth: true
                sourceComponent: section.body
            }
        }
    }

    component SizeField: ColumnLayout {
        id: sizeField
        property alias field: input
        property string label
        property string fieldName
        signal edited(string text)
        spacing: Theme.layout.spacerXS
        AppText {
            Layout.fillWidth: true
            text: sizeField.label
            textStyle: Theme.text.bodySmall
            font.weight: Font.DemiBold
            color: Theme.colors.slate800
        }
        TextField {
            id: input
            objectName: sizeField.fieldName
            Layout.fillWidth: true
            font.family: Theme.fontFamily
            font.pixelSize: Theme.text.body.size
            color: enabled ? Theme.colors.slate900 : Theme.colors.slate400
            leftPadding: 14
            rightPadding: 14
            topPadding: 12
            bottomPadding: 12
            selectByMouse: true
            inputMethodHints: Qt.ImhDigitsOnly
            validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
            onTextEdited: sizeField.edited(text)
            background: Rectangle {
                implicitHeight: 48
                radius: Theme.layout.radiusMD
                color: input.enabled ? Theme.colors.white : Theme.colors.slate100
                border.width: input.activeFocus ? 2 : 1
                border.color: input.activeFocus ? Theme.colors.blue : Theme.colors.slate300
            }
        }
    }

    Flickable {
        id: scroller
        anchors.top: titleBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: content.implicitHeight + 2 * Theme.layout.paddingXXL
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            x: (scroller.width - width) / 2
            y: Theme.layout.paddingXXL
            width: Math.min(Theme.layout.contentMaxWidth, scroller.width - 2 * Theme.layout.pageMargin)
            spacing: Theme.layout.spacerXL

            Section {
                objectName: "selectImageCard"
                Layout.fillWidth: true
                title: "📁 Selecionar Imagem"
                body: ColumnLayout {
                    spacing: Theme.layout.spacerMD
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.preferredHeight: 200
                        radius: Theme.layout.radiusMD
                        color: Theme.colors.slate50
                        border.color: Theme.colors.slate200
                        RoundedImage {
                            objectName: "selectedImage"
                            anchors.fill: parent
                            anchors.margins: Theme.layout.spacerSM
                            visible: page.controller.selectedFile !== ""
                            image: page.controller.selectedImage
                            radius: 8
                        }
                        ColumnLayout {
                            anchors.centerIn: parent
                            visible: page.controller.selectedFile === ""
                            spacing: Theme.layout.spacerSM
                            AppIcon {
                                Layout.alignment: Qt.AlignHCenter
                                name: "image"
                                size: 48
                                color: Theme.colors.slate400
                            }
                            AppText {
                                objectName: "noImageText"
                                text: "Nenhuma imagem selecionada"
                                textStyle: Theme.text.bodySmall
                                wrapMode: Text.NoWrap
                            }
                        }
                    }
                    AppButton {
                        objectName: "selectImageButton"
                        variant: "secondary"
                        iconName: "folder_open"
                        text: "Selecionar Imagem"
                        onClicked: openDialog.open()
                    }
                    AppText {
                        objectName: "selectedFileText"
                        Layout.fillWidth: true
                        visible: page.controller.selectedFile !== ""
                        text: "Arquivo: " + page.controller.fileName
                        textStyle: Theme.text.captionSmall
                        color: Theme.colors.slate500
                        wrapMode: Text.WrapAnywhere
                    }
                }
            }

            Section {
                objectName: "conversionSettingsCard"
                Layout.fillWidth: true
                title: "⚙️ Configurações de Conversão"
                body: ColumnLayout {
                    spacing: Theme.layout.spacerMD
                    AppText {
                        text: "Tipo de Formato:"
                        textStyle: Theme.text.bodySmall
                        font.weight: Font.DemiBold
                        color: Theme.colors.slate800
                    }
                    ComboBox {
                        id: methodBox
                        objectName: "methodCombo"
                        Layout.fillWidth: true
                        textRole: "text"
                        valueRole: "value"
                        model: [
                            { text: "ASCII (Padrão)", value: "ASCII" },
                            { text: "Z64 (Comprimido)", value: "Z64" }
                        ]
                        currentIndex: page.controller.method === "Z64" ? 1 : 0
                        onActivated: page.controller.method = currentValue
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.text.body.size
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: Theme.layout.hSpacerLG
                        SizeField {
                            Layout.fillWidth: true
                            label: "Largura (pixels):"
                            fieldName: "widthPixelsField"
                            field.text: "200"
                            onEdited: (text) => page.controller.setWidthText(text)
                        }
                        SizeField {
                            Layout.fillWidth: true
                            label: "Altura (pixels):"
                            fieldName: "heightPixelsField"
                            field.text: "150"
                            field.enabled: !page.controller.keepProportions
                            onEdited: (text) => page.controller.setHeightText(text)
                        }
                    }
                    CheckBox {
                        id: keepBox
                        objectName: "keepProportionsCheck"
                        text: "Manter proporção da imagem"
                        checked: page.controller.keepProportions
                        onToggled: page.controller.keepProportions = checked
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.text.body.size
                    }
                }
            }

            AppButton {
                objectName: "convertButton"
                Layout.fillWidth: true
                variant: "primary"
                iconName: "transform"
                busy: page.controller.converting
                enabled: page.controller.selectedFile !== "" && !page.controller.converting
                text: page.controller.converting ? "Convertendo..." : "Converter para ZPL"
                onClicked: page.controller.convert()
            }

            Section {
                objectName: "previewCard"
                Layout.fillWidth: true
                visible: page.controller.hasResult
                title: "👁️ Preview da Imagem Processada"
                body: ColumnLayout {
                    spacing: Theme.layout.spacerSM
                    RoundedImage {
                        objectName: "processedImage"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 200
                        image: page.controller.previewImage
                        smooth: false
                        radius: 8
                    }
                    AppText {
                        objectName: "dimensionsText"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: page.controller.dimensionsText
                        textStyle: Theme.text.bodySmall
                    }
                }
            }

            Section {
                objectName: "zplCard"
                Layout.fillWidth: true
                visible: page.controller.hasResult
                title: "📄 Código ZPL Gerado"
                trailing: AppText {
                    objectName: "zplCharacterCount"
                    text: page.controller.zpl.length + " caracteres"
                    textStyle: Theme.text.caption
                    wrapMode: Text.NoWrap
                }
                body: ColumnLayout {
                    spacing: Theme.layout.spacerMD
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.preferredHeight: 200
                        radius: Theme.layout.radiusMD
                        color: Theme.colors.slate50
                        border.color: Theme.colors.slate200
                        ScrollView {
                            anchors.fill: parent
                            anchors.margins: 1
                            clip: true
                            TextArea {
                                objectName: "zplText"
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.WrapAnywhere
                                font.family: "monospace"
                                font.pixelSize: 12
                                color: Theme.colors.slate900
                                padding: Theme.layout.spacerMD
                                background: null
                                // A long label is hundreds of kilobytes: only the start is
                                // laid out here; Copiar and Salvar take the whole text.
                                text: page.controller.zpl.length > 20000
                                      ? page.controller.zpl.substring(0, 20000) + "…"
                                      : page.controller.zpl
                            }
                        }
                    }
                    RowLayout {
                        spacing: Theme.layout.hSpacerMD
                        AppButton {
                            objectName: "copyZplButton"
                            variant: "secondary"
                            iconName: "content_copy"
                            text: "Copiar"
                            onClicked: page.controller.copy()
                        }
                        AppButton {
                            objectName: "saveZplButton"
                            variant: "secondary"
                            iconName: "save"
                            text: "Salvar"
                            onClicked: {
                                saveDialog.selectedFile = page.controller.suggestedSaveFile()
                                saveDialog.open()
                            }
                        }
                    }
                }
            }
        }
    }

    FileDialog {
        id: openDialog
        objectName: "imageOpenDialog"
        fileMode: FileDialog.OpenFile
        nameFilters: ["Imagens (*.jpg *.jpeg *.png *.bmp *.gif)"]
        onAccepted: page.controller.chooseFile(selectedFile)
    }
    FileDialog {
        id: saveDialog
        objectName: "zplSaveDialog"
        title: "Salvar arquivo ZPL"
        fileMode: FileDialog.SaveFile
        nameFilters: ["Arquivos ZPL (*.zpl)"]
        defaultSuffix: "zpl"
        onAccepted: page.controller.saveTo(selectedFile)
    }

    AppDialog {
        id: errorDialog
        objectName: "imageToZplErrorDialog"
        property string message
        title: "Erro"
        width: Math.min(480, page.width - 2 * Theme.layout.pageMargin)
        AppText {
            objectName: "imageToZplErrorText"
            width: parent.width
            text: errorDialog.message
            textStyle: Theme.text.body
        }
        footer: DialogButtonBox {
            alignment: Qt.AlignRight
            padding: Theme.layout.paddingLG
            background: null
            AppButton { objectName: "errorOkButton"; text: "OK"; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
    }

    Connections {
        target: page.controller
        function onErrorRaised(message) { errorDialog.message = message; errorDialog.open() }
        function onNotice(text, tone) {
            const frame = page.ApplicationWindow.window
            if (frame && frame.showSnackBar)
                frame.showSnackBar(text, tone)
        }
    }
}
