import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import "."

Page {
    id: verifyEmailindow
    objectName: "verifyEmailindow"
    padding: 0
    font.family: "Roboto"
    Material.theme: Material.Light
    Material.accent: Material.LightBlue
    background: Rectangle { color: "white" }

    property string username
    property int counter: 300

    // The address is typed by the user and shown inside rich text.
    function escaped(text) {
        return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
                           .replace(/"/g, "&quot;").replace(/'/g, "&#39;")
    }

    function twoDigits(n) {
        return (n < 10 ? "0" : "") + n
    }

    StackView.onActivated: timer.start()

    Connections {
        target: backend
        function onSignalEMailVerified() {
            timer.stop()
            mystackview.pop(null)
            mystackview.push(starting_page)
        }
        // The mail did not go: no new countdown, the button can be pressed again.
        function onSignalResendEmailError(text) {
            timer.stop()
            btnResetPassword.state = "enabled"
            lblResendError.text = text
            lblResendError.visible = true
        }
    }

    Timer {
        id: timer
        objectName: "timer"
        property int timer_counter: verifyEmailindow.counter
        interval: 1000
        repeat: true
        running: false
        onTriggered: {
            if (timer_counter > 0) {
                timer_counter -= 1
                btnResetPassword.text = "Resend e-mail in "
                        + twoDigits(Math.floor(timer_counter / 60)) + ":" + twoDigits(timer_counter % 60)
                if (timer_counter % 7 === 0)
                    backend.check_email_verified()
            } else {
                timer.stop()
                btnResetPassword.state = "enabled"
            }
        }
    }

    BackButton {
        id: btnVerifyEmailBack
        objectName: "btnVerifyEmailBack"
        onClicked: mystackview.pop()
    }

    Label {
        id: resetLabel
        objectName: "resetLabel"
        text: "<p align=\"center\">Verify your e-mail</p>"
        textFormat: Text.RichText
        font.pixelSize: 18
        font.bold: true
        anchors.top: btnVerifyEmailBack.bottom
        anchors.topMargin: 50
        anchors.horizontalCenter: parent.horizontalCenter
    }

    Label {
        id: lblHelp1
        objectName: "lblHelp1"
        text: "<p align=\"center\">Please click on the verification link that has been</p>"
        textFormat: Text.RichText
        font.pixelSize: 14
        anchors.top: resetLabel.bottom
        anchors.topMargin: 30
        anchors.horizontalCenter: parent.horizontalCenter
    }

    Label {
        id: lblHelp2
        objectName: "lblHelp2"
        text: "<p align=\"center\">sent to <span style=\"font-weight:600\">"
              + escaped(verifyEmailindow.username) + "</span></p>"
        textFormat: Text.RichText
        font.pixelSize: 14
        anchors.top: lblHelp1.bottom
        anchors.topMargin: 5
        anchors.horizontalCenter: parent.horizontalCenter
    }

    PrimaryButton {
        id: btnResetPassword
        objectName: "btnResetPassword"
        text: "Resend e-mail"
        Material.elevation: 1
        anchors.top: lblHelp2.bottom
        anchors.topMargin: 30
        state: "disabled"
        onClicked: {
            timer.timer_counter = verifyEmailindow.counter
            btnResetPassword.state = "disabled"
            // Leaving "enabled" would bring back the last countdown text until the next tick.
            btnResetPassword.text = "Resend e-mail"
            lblResendError.visible = false
            timer.start()
            backend.resend_email()
        }

        states: [
            State {
                name: "enabled"
                PropertyChanges { target: btnResetPassword; enabled: true; text: "Resend e-mail" }
            },
            State {
                name: "disabled"
                PropertyChanges { target: btnResetPassword; enabled: false }
            }
        ]
    }

    ErrorLabel {
        id: lblResendError
        objectName: "lblResendError"
        anchors.top: btnResetPassword.bottom
        anchors.topMargin: 10
    }
}
