import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import "."

Page {
    id: splashScreen
    objectName: "splashScreen"
    padding: 0
    font.family: "Roboto"
    Material.theme: Material.Light
    Material.accent: Material.LightBlue
    background: null
    state: "success"

    // Fills the fields from the store and signs in by itself once per run.
    function activate() {
        stackWindow.title = "QuorvelAI"
        if (!backend.save_password)
            return
        var stored = user_credentials.load()
        if (!stored || stored.length !== 2)
            return
        textUsername.text = stored[0]
        textPassword.text = stored[1]
        if (backend.first_login && textUsername.text !== "" && textPassword.text !== "") {
            backend.first_login = false
            backend.check_login(textUsername.text, textPassword.text)
        }
    }

    function deactivate() {
        if (backend.save_password)
            user_credentials.save(textUsername.text, textPassword.text)
        else
            user_credentials.remove(textUsername.text)
    }

    StackView.onActivated: activate()
    StackView.onDeactivated: deactivate()

    Component.onCompleted: cbSavePassword.checked = backend.save_password

    Connections {
        target: backend
        function onSignalLoginError(text) {
            splashScreen.state = "error"
            loginErrorLabel.text = text
        }
        function onSignalSocialLoginError(text) {
            splashScreen.state = "error_social"
            loginErrorLabel.text = text
        }
        function onSignalInitClientError(text) {
            splashScreen.state = "error_server"
            loginErrorLabel.text = text
        }
        function onSignalLogin() {
            // Whatever page the sign-in finished on, the stack becomes sign-in, main.
            mystackview.pop(null)
            mystackview.push(starting_page)
            stackWindow.title = backend.username
        }
    }

    Rectangle {
        id: bg
        objectName: "bg"
        anchors.fill: parent
        color: "white"
        radius: 10
    }

    Image {
        id: logoImage
        objectName: "logoImage"
        source: "qrc:/images/logo.png"
        width: 140
        height: 40
        fillMode: Image.PreserveAspectFit
        anchors.top: parent.top
        anchors.horizontalCenter: parent.horizontalCenter
    }

    Label {
        id: loginLabel
        objectName: "loginLabel"
        text: "<p align=\"center\">Log in</p>"
        textFormat: Text.RichText
        font.pixelSize: 18
        font.bold: true
        anchors.top: logoImage.bottom
        anchors.topMargin: 50
        anchors.horizontalCenter: parent.horizontalCenter
    }

    PageTextField {
        id: textUsername
        objectName: "textUsername"
        placeholderText: "E-mail"
        anchors.top: loginLabel.bottom
        anchors.topMargin: 45
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 30
        anchors.rightMargin: 30
        onTextEdited: splashScreen.state = "success"
    }

    PageTextField {
        id: textPassword
        objectName: "textPassword"
        placeholderText: "Password"
        echoMode: TextInput.Password
        anchors.top: textUsername.bottom
        anchors.topMargin: 17
        anchors.left: textUsername.left
        anchors.right: textUsername.right
        onTextEdited: splashScreen.state = "success"
    }

    LinkLabel {
        id: forgotPassLabel
        objectName: "forgotPassLabel"
        text: "Forgot your password?"
        horizontalAlignment: Text.AlignRight
        anchors.top: textPassword.bottom
        anchors.topMargin: 11
        anchors.right: textPassword.right
        onClicked: mystackview.push(reset_page)
    }

    CheckBox {
        id: cbSavePassword
        objectName: "cbSavePassword"
        text: "Keep me logged in"
        font.pixelSize: 12
        height: 47
        anchors.top: textPassword.bottom
        anchors.topMargin: -4
        anchors.left: textPassword.left
        anchors.leftMargin: -8
        onToggled: backend.save_password = checked

        states: [
            State {
                name: "enabled"
                PropertyChanges { target: cbSavePassword; enabled: true }
            },
            State {
                name: "disabled"
                PropertyChanges { target: cbSavePassword; enabled: false }
            }
        ]
    }

    // The check box follows the fields on its own, apart from the page's message states.
    StateGroup {
        id: savePasswordRule
        objectName: "savePasswordRule"
        states: [
            State {
                name: "filled"
                when: textUsername.text !== "" && textPassword.text !== ""
                PropertyChanges { target: cbSavePassword; state: "enabled" }
            },
            State {
                name: "empty"
                when: textUsername.text === "" && textPassword.text === ""
                PropertyChanges { target: cbSavePassword; state: "disabled" }
            }
        ]
    }

    PrimaryButton {
        id: btnLogin
        objectName: "btnLogin"
        text: "Log in"
        radius: 20
        Material.elevation: 0
        anchors.top: forgotPassLabel.bottom
        anchors.topMargin: 30
        onClicked: {
            backend.first_login = false
            backend.check_login(textUsername.text, textPassword.text)
        }
    }

    // The error label and "or" share one place, so the Google button never moves.
    Item {
        id: messagePlace
        objectName: "messagePlace"
        // The place spans the whole gap between the buttons' faces (their insets are empty)
        // and holds three lines of message whatever the message, so nothing below it moves.
        anchors.top: btnLogin.bottom
        anchors.topMargin: -btnLogin.bottomInset
        anchors.left: parent.left
        anchors.right: parent.right
        height: Math.max(30 + btnLogin.bottomInset + btnLoginGoogle.topInset, Math.ceil(loginMessageMetrics.lineSpacing * 3))
        clip: true

        FontMetrics {
            id: loginMessageMetrics
            objectName: "loginMessageMetrics"
            font: loginErrorLabel.font
        }

        ErrorLabel {
            id: loginErrorLabel
            objectName: "loginErrorLabel"
            anchors.verticalCenter: parent.verticalCenter
        }

        Label {
            id: loginWithLabel
            objectName: "loginWithLabel"
            text: "<p align=\"center\">or</p>"
            textFormat: Text.RichText
            font.pixelSize: 12
            anchors.centerIn: parent
        }
    }

    GoogleButton {
        id: btnLoginGoogle
        objectName: "btnLoginGoogle"
        text: " Log in with Google"
        Material.elevation: 0
        anchors.top: messagePlace.bottom
        anchors.topMargin: -btnLoginGoogle.topInset
        onClicked: {
            backend.first_login = false
            backend.check_login_google()
        }
    }

    Row {
        id: accountRow
        objectName: "accountRow"
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 23
        anchors.horizontalCenter: parent.horizontalCenter

        Label {
            id: accountLabel
            objectName: "accountLabel"
            text: "Don't have an account? "
            font.pixelSize: 14
        }
        LinkLabel {
            id: signupLabel
            objectName: "signupLabel"
            text: "Sign up"
            font.pixelSize: 14
            onClicked: mystackview.push(sign_up_page)
        }
    }

    Label {
        id: lblVersion
        objectName: "lblVersion"
        text: backend.version
        font.pixelSize: 12
        color: "#757575"
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 5
        anchors.horizontalCenter: parent.horizontalCenter
    }

    states: [
        State {
            name: "success"
            PropertyChanges { target: loginErrorLabel; visible: false }
            PropertyChanges { target: loginWithLabel; visible: true }
            PropertyChanges { target: textUsername; state: "success" }
            PropertyChanges { target: textPassword; state: "success" }
        },
        State {
            name: "error"
            PropertyChanges { target: loginErrorLabel; visible: true }
            PropertyChanges { target: loginWithLabel; visible: false }
            PropertyChanges { target: textUsername; state: "error" }
            PropertyChanges { target: textPassword; state: "error" }
        },
        State {
            name: "error_social"
            PropertyChanges { target: loginErrorLabel; visible: true }
            PropertyChanges { target: loginWithLabel; visible: false }
            PropertyChanges { target: textUsername; state: "success" }
            PropertyChanges { target: textPassword; state: "success" }
        },
        State {
            name: "error_server"
            PropertyChanges { target: loginErrorLabel; visible: true }
            PropertyChanges { target: loginWithLabel; visible: false }
        }
    ]
}
