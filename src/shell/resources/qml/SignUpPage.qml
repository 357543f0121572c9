import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import "."

Page {
    id: signUpScreen
    objectName: "signUpScreen"
    padding: 0
    font.family: "Roboto"
    Material.theme: Material.Light
    Material.accent: Material.LightBlue
    background: Rectangle { color: "white" }

    // Which buttons may be used follows the agreement box and the fields by itself; the
    // message states live in their own group so that a message never re-enables a button.
    readonly property bool fieldsFilled: textUsername.text !== "" && textPassword.text !== ""
                                         && textConfirmPassword.text !== ""

    function linkText(address, label) {
        return "<a href=\"" + address + "\" style=\"text-decoration:none\"><span style=\"color:#0078d7\">"
                + label + "</span></a>"
    }

    Connections {
        target: backend
        function onSignalSignUpError(text) {
            signUpMessage.state = "error"
            lblSignUpError.text = text
        }
        function onSignalSocialSignUpError(text) {
            signUpMessage.state = "error_social"
            lblSignUpError.text = text
        }
        function onSignalSignUp() {
            mystackview.push(verify_page, { "username": textUsername.text })
        }
        function onSignalSignUpGoogle() {
            mystackview.pop()
            mystackview.push(starting_page)
        }
    }

    BackButton {
        id: btnSignUpBack
        objectName: "btnSignUpBack"
        onClicked: mystackview.pop()
    }

    Label {
        id: lblSignUp
        objectName: "lblSignUp"
        text: "<p align=\"center\">Sign up</p>"
        textFormat: Text.RichText
        font.pixelSize: 18
        font.bold: true
        anchors.top: parent.top
        anchors.topMargin: 55
        anchors.horizontalCenter: parent.horizontalCenter
    }

    PageTextField {
        id: textUsername
        objectName: "textUsername"
        placeholderText: "E-mail"
        anchors.top: lblSignUp.bottom
        anchors.topMargin: 30
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 40
        anchors.rightMargin: 40
        onTextEdited: signUpMessage.state = "success"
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
        onTextEdited: signUpMessage.state = "success"
    }

    PageTextField {
        id: textConfirmPassword
        objectName: "textConfirmPassword"
        placeholderText: "Confirm password"
        echoMode: TextInput.Password
        anchors.top: textPassword.bottom
        anchors.topMargin: 17
        anchors.left: textUsername.left
        anchors.right: textUsername.right
        onTextEdited: signUpMessage.state = "success"
    }

    CheckBox {
        id: cbSignUpAgree
        objectName: "cbSignUpAgree"
        anchors.top: textConfirmPassword.bottom
        anchors.topMargin: -4
        anchors.left: parent.left
        anchors.leftMargin: 30
    }

    RichLink {
        id: contextLabel
        objectName: "contextLabel"
        text: "<p align=\"center\">I agree to the "
              + linkText(stackWindow.webSiteAddress + "/offer", "Terms and Conditions") + " and</p>"
        anchors.left: cbSignUpAgree.right
        anchors.leftMargin: -5
        anchors.verticalCenter: cbSignUpAgree.verticalCenter
    }

    RichLink {
        id: lblSignUpPrivacyPolicy
        objectName: "lblSignUpPrivacyPolicy"
        text: linkText(stackWindow.webSiteAddress + "/privacy", "Privacy Policy")
        anchors.top: contextLabel.bottom
        anchors.topMargin: 4
        anchors.left: contextLabel.left
    }

    PrimaryButton {
        id: btnSignUp
        objectName: "btnSignUp"
        text: "Sign up"
        Material.elevation: 1
        anchors.top: lblSignUpPrivacyPolicy.bottom
        anchors.topMargin: 15
        onClicked: {
            backend.first_login = false
            backend.check_sign_up(textUsername.text, textPassword.text, textConfirmPassword.text)
        }

        states: [
            State {
                name: "enabled"
                PropertyChanges { target: btnSignUp; enabled: true }
            },
            State {
                name: "disabled"
                PropertyChanges { target: btnSignUp; enabled: false }
            }
        ]
    }

    Item {
        id: messagePlace
        objectName: "messagePlace"
        // The place spans the whole gap between the buttons' faces (their insets are empty)
        // and holds three lines of message whatever the message, so nothing below it moves.
        anchors.top: btnSignUp.bottom
        anchors.topMargin: -btnSignUp.bottomInset
        anchors.left: parent.left
        anchors.right: parent.right
        height: Math.max(30 + btnSignUp.bottomInset + btnSignUpGoogle.topInset, Math.ceil(signUpMessageMetrics.lineSpacing * 3))
        clip: true

        FontMetrics {
            id: signUpMessageMetrics
            objectName: "signUpMessageMetrics"
            font: lblSignUpError.font
        }

        ErrorLabel {
            id: lblSignUpError
            objectName: "lblSignUpError"
            anchors.verticalCenter: parent.verticalCenter
        }

        Label {
            id: lblSignUpWith
            objectName: "lblSignUpWith"
            text: "<p align=\"center\">or</p>"
            textFormat: Text.RichText
            font.pixelSize: 12
            anchors.centerIn: parent
        }
    }

    GoogleButton {
        id: btnSignUpGoogle
        objectName: "btnSignUpGoogle"
        text: "Sign up with Google"
        Material.elevation: 1
        anchors.top: messagePlace.bottom
        anchors.topMargin: -btnSignUpGoogle.topInset
        onClicked: {
            backend.first_login = false
            backend.check_sign_up_google()
        }

        states: [
            State {
                name: "enabled"
                PropertyChanges { target: btnSignUpGoogle; enabled: true; icon.color: "transparent" }
            },
            State {
                name: "disabled"
                PropertyChanges { target: btnSignUpGoogle; enabled: false; icon.color: "#8c8c8c" }
            }
        ]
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
            text: "Already have an account? "
            font.pixelSize: 14
        }
        LinkLabel {
            id: signupLabel
            objectName: "signupLabel"
            text: "Log in"
            font.pixelSize: 14
            onClicked: mystackview.pop()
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

    state: "disabled"
    states: [
        State {
            name: "enabled_half"
            when: cbSignUpAgree.checked && !signUpScreen.fieldsFilled
            PropertyChanges { target: btnSignUp; state: "disabled" }
            PropertyChanges { target: btnSignUpGoogle; state: "enabled" }
        },
        State {
            name: "enabled"
            when: cbSignUpAgree.checked && signUpScreen.fieldsFilled
            PropertyChanges { target: btnSignUp; state: "enabled" }
            PropertyChanges { target: btnSignUpGoogle; state: "enabled" }
        },
        State {
            name: "disabled"
            when: !cbSignUpAgree.checked
            PropertyChanges { target: btnSignUp; state: "disabled" }
            PropertyChanges { target: btnSignUpGoogle; state: "disabled" }
        }
    ]

    StateGroup {
        id: signUpMessage
        objectName: "signUpMessage"
        state: "success"
        states: [
            State {
                name: "success"
                PropertyChanges { target: lblSignUpError; visible: false }
                PropertyChanges { target: lblSignUpWith; visible: true }
                PropertyChanges { target: textUsername; state: "success" }
                PropertyChanges { target: textPassword; state: "success" }
                PropertyChanges { target: textConfirmPassword; state: "success" }
            },
            State {
                name: "error"
                PropertyChanges { target: lblSignUpError; visible: true }
                PropertyChanges { target: lblSignUpWith; visible: false }
                PropertyChanges { target: textUsername; state: "error" }
                PropertyChanges { target: textPassword; state: "error" }
                PropertyChanges { target: textConfirmPassword; state: "error" }
            },
            State {
                name: "error_social"
                PropertyChanges { target: lblSignUpError; visible: true }
                PropertyChanges { target: lblSignUpWith; visible: false }
                PropertyChanges { target: textUsername; state: "success" }
                PropertyChanges { target: textPassword; state: "success" }
                PropertyChanges { target: textConfirmPassword; state: "success" }
            }
        ]
    }
}
