import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Brevindo

// The Advanced settings behind their password. The home screen pushes this page; until the
// password is given it shows the lock card (or, on a machine without a password yet, the
// card where the operator chooses one), then the advanced settings take its place in the
// same navigation entry. The logic lives in AppContext.advancedGate.
Page {
    id: page
    objectName: "ProtectedAdvancedSettingsPage"
    property string routeName: "/advanced-settings"
    // What the home screen knew when it opened the page.
    property bool serverRunning: false
    property int port: 0

    readonly property QtObject gate: AppContext.advancedGate
    readonly property bool authenticated: gate.mode === "open"
    property bool passwordVisible: false

    Component.onCompleted: gate.begin()
    Component.onDestruction: gate.end()

    function back() { page.StackView.view.pop() }

    Connections {
        target: page.gate
        function onWrongPassword() {
            if (page.passwordField)
                page.passwordField.text = ""
            AppContext.shell.showSnackBar("Senha incorreta!", "error", 4000)
        }
    }
    // The field of the lock card while it is shown (cleared after a wrong password).
    property Item passwordField: null

    background: Rectangle { color: Theme.colors.slate50 }

    Loader {
        anchors.fill: parent
        id: content
        sourceComponent: page.authenticated ? settingsView : gateView
    }

    Component {
        id: settingsView
        AdvancedSettingsPage {
            onBack: page.back()
        }
    }

    // A password field with a lock in front and an eye behind that shows or hides the text.
    component PasswordField: TextField {
        id: field
        Layout.fillWidth: true
        echoMode: page.passwordVisible ? TextInput.Normal : TextInput.Password
        passwordCharacter: "•"
        font.family: Theme.fontFamily
        font.pixelSize: Theme.text.body.size
        color: Theme.colors.slate900
        leftPadding: 44
        rightPadding: 48
        topPadding: 12
        bottomPadding: 12
        selectByMouse: true
        enabled: !page.gate.busy
        background: Rectangle {
            implicitHeight: 48
            radius: Theme.layout.radiusMD
            color: Theme.colors.white
            border.width: field.activeFocus ? 2 : 1
            border.color: field.activeFocus ? Theme.colors.red : Theme.colors.slate300
            AppIcon {
                anchors.left: parent.left
                anchors.leftMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                name: "lock"
                size: 20
                color: Theme.colors.slate500
            }
        }
        ToolButton {
            objectName: field.objectName + "Eye"
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            width: 40
            height: 40
            focusPolicy: Qt.NoFocus
            contentItem: AppIcon {
                name: page.passwordVisible ? "visibility_off" : "visibility"
                size: 20
                color: Theme.colors.slate500
            }
            background: Rectangle {
                radius: Theme.layout.radiusMD
                color: parent.hovered ? Theme.colors.slate100 : "transparent"
            }
            onClicked: page.passwordVisible = !page.passwordVisible
        }
    }

    component FieldLabel: AppText {
        Layout.fillWidth: true
        textStyle: Theme.text.bodySmall
        font.weight: Font.DemiBold
        color: Theme.colors.slate800
    }

    Component {
        id: gateView
        Page {
            background: Rectangle { color: Theme.colors.slate50 }
            header: AppBar {
                title: "Configurações Avançadas"
                iconName: "admin_panel_settings"
                background: Theme.colors.red
                foreground: Theme.colors.white
                onBack: page.back()
            }
            Flickable {
                id: flick
                anchors.fill: parent
                contentWidth: width
                contentHeight: Math.max(height, card.height + 2 * Theme.layout.paddingXXL)
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                AppCard {
                    id: card
                    objectName: "gateCard"
                    anchors.centerIn: parent
                    width: Math.min(460, flick.width - 2 * Theme.layout.pageMargin)
                    height: column.implicitHeight + 2 * padding
                    ColumnLayout {
                        id: column
                        width: parent.width
                        spacing: Theme.layout.spacerMD
                        AppIcon {
                            Layout.alignment: Qt.AlignHCenter
                            name: page.gate.mode === "choose" ? "lock_reset"
                                : page.gate.mode === "refused" ? "gpp_bad" : "lock"
                            size: 56
                            color: Theme.colors.red
                        }
                        AppText {
                            objectName: "gateHeading"
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            text: page.gate.mode === "choose" ? "Definir Senha de Acesso" : "Área Protegida"
                            textStyle: Theme.text.h3
                        }
                        AppText {
                            objectName: "gateText"
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            visible: page.gate.mode !== "refused"
                            text: page.gate.mode === "choose"
                                ? "Nenhuma senha foi definida neste computador. Escolha a senha de acesso às configurações avançadas (pelo menos 8 caracteres) e digite-a duas vezes:"
                                : "Digite a senha para acessar as configurações avançadas:"
                            textStyle: Theme.text.bodySmall
                            color: Theme.colors.slate500
                        }

                        // Locked: one field and "Entrar".
                        FieldLabel { visible: page.gate.mode === "locked"; text: "Senha" }
                        PasswordField {
                            id: passwordInput
                            objectName: "passwordField"
                            visible: page.gate.mode === "locked"
                            Component.onCompleted: page.passwordField = passwordInput
                            Component.onDestruction: if (page.passwordField === passwordInput) page.passwordField = null
                            onAccepted: page.gate.submit(text)
                        }

                        // No password yet: chosen and typed again.
                        FieldLabel { visible: page.gate.mode === "choose"; text: "Nova senha" }
                        PasswordField {
                            id: newPassword
                            objectName: "newPasswordField"
                            visible: page.gate.mode === "choose"
                            onAccepted: confirmPassword.forceActiveFocus()
                        }
                        FieldLabel { visible: page.gate.mode === "choose"; text: "Confirme a senha" }
                        PasswordField {
                            id: confirmPassword
                            objectName: "confirmPasswordField"
                            visible: page.gate.mode === "choose"
                            onAccepted: page.gate.choose(newPassword.text, confirmPassword.text)
                        }

                        AppText {
                            objectName: "gateMessage"
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            visible: text !== ""
                            text: page.gate.message
                            textStyle: Theme.text.bodySmall
                            font.weight: Font.DemiBold
                            color: Theme.colors.red
                        }

                        AppButton {
                            objectName: "enterButton"
                            Layout.fillWidth: true
                            visible: page.gate.mode === "locked"
                            variant: "error"
                            iconName: "login"
                            busy: page.gate.busy
                            enabled: !page.gate.busy && page.gate.waitSeconds === 0
                            text: page.gate.waitSeconds > 0 ? "Aguarde " + page.gate.waitSeconds + " s" : "Entrar"
                            onClicked: page.gate.submit(passwordInput.text)
                        }
                        AppButton {
                            objectName: "chooseButton"
                            Layout.fillWidth: true
                            visible: page.gate.mode === "choose"
                            variant: "error"
                            iconName: "login"
                            busy: page.gate.busy
                            enabled: !page.gate.busy
                            text: "Salvar senha e entrar"
                            onClicked: page.gate.choose(newPassword.text, confirmPassword.text)
                        }
                    }
                }
            }
        }
    }

    // "Ver informações da versão" of the advanced settings opens the About screen over them.
    Connections {
        target: content.item
        ignoreUnknownSignals: true
        function onAboutRequested() { page.StackView.view.push(aboutPage) }
    }
    Component {
        id: aboutPage
        AboutVersionPage {}
    }
}
