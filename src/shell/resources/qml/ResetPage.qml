import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import "."

Page {
    id: resetWindow
    objectName: "resetWindow"
    padding: 0
    font.family: "Roboto"
    Material.theme: Material.Light
    Material.accent: Material.LightBlue
    background: Rectangle { color: "white" }
    state: "success"

    Connections {
        target: backend
        function onSignalResetPasswordError(text) {
            resetWindow.state = "error"
            lblResetPasswordError.text = text
        }
        function onSignalResetPassword(accepted) {
            if (!accepted)
                return
            textResetPasswordEmail.text = ""
            mystackview.push(reset_done_page)
        }
    }

    BackButton {
        id: btnResetBack
        objectName: "btnResetBack"
        onClicked: mystackview.pop()
    }

    Label {
        id: resetLabel
        objectName: "resetLabel"
        text: "<p align=\"center\">Reset password</p>"
        textFormat: Text.RichText
        font.pixelSize: 18
        font.bold: true
        anchors.top: btnResetBack.bottom
        anchors.topMargin: 50
        anchors.horizontalCenter: parent.horizontalCenter
    }

    Label {
        id: lblHelp1
        objectName: "lblHelp1"
        text: "<p align=\"center\">Enter your user account's verified e-mail </p>"
        textFormat: Text.RichText
        font.pixelSize: 14
        anchors.top: resetLabel.bottom
        anchors.topMargin: 30
        anchors.horizontalCenter: parent.horizontalCenter
    }

    Label {
        id: lblHelp2
        objectName: "lblHelp2"
        text: "<p align=\"center\">address and we will send you a password reset link.</p>"
        textFormat: Text.RichText
        font.pixelSize: 14
        anchors.top: lblHelp1.bottom
        anchors.topMargin: 5
        anchors.horizontalCenter: parent.horizontalCenter
    }

    PageTextField {
        id: textResetPasswordEmail
        objectName: "textResetPasswordEmail"
        placeholderText: "  E-mail"
        anchors.top: lblHelp2.bottom
        anchors.topMargin: 30
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 40
        anchors.rightMargin: 40
        onTextEdited: resetWindow.state = "success"
    }

    PrimaryButton {
        id: btnResetPassword
        objectName: "btnResetPassword"
        text: "Reset password"
        radius: 20
        Material.elevation: 0
        anchors.top: textResetPasswordEmail.bottom
        anchors.topMargin: 30
        onClicked: backend.reset_password(textResetPasswordEmail.text)
    }

    ErrorLabel {
        id: lblResetPasswordError
        objectName: "lblResetPasswordError"
        anchors.top: btnResetPassword.bottom
        anchors.topMargin: 10
    }

    states: [
        State {
            name: "success"
            PropertyChanges { target: textResetPasswordEmail; state: "success" }
            PropertyChanges { target: lblResetPasswordError; visible: false }
        },
        State {
            name: "error"
            PropertyChanges { target: textResetPasswordEmail; state: "error" }
            PropertyChanges { target: lblResetPasswordError; visible: true }
        }
    ]
}
