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

    BackButton {
        id: btnResetDoneBack
        objectName: "btnResetDoneBack"
        onClicked: mystackview.pop()
    }

    Label {
        id: resetLabel
        objectName: "resetLabel"
        text: "<p align=\"center\">Reset password</p>"
        textFormat: Text.RichText
        font.pixelSize: 18
        font.bold: true
        anchors.top: btnResetDoneBack.bottom
        anchors.topMargin: 50
        anchors.horizontalCenter: parent.horizontalCenter
    }

    Label {
        id: lblHelp1
        objectName: "lblHelp1"
        text: "<p align=\"center\">Check your e-mail for a link to reset your password.</p>"
        textFormat: Text.RichText
        font.pixelSize: 14
        anchors.top: resetLabel.bottom
        anchors.topMargin: 30
        anchors.horizontalCenter: parent.horizontalCenter
    }

    Label {
        id: lblHelp2
        objectName: "lblHelp2"
        text: "<p align=\"center\">If it doesn't appear in a few minutes,</p>"
        textFormat: Text.RichText
        font.pixelSize: 14
        anchors.top: lblHelp1.bottom
        anchors.topMargin: 5
        anchors.horizontalCenter: parent.horizontalCenter
    }

    Label {
        id: lblHelp3
        objectName: "lblHelp3"
        text: "<p align=\"center\">check spam folder.</p>"
        textFormat: Text.RichText
        font.pixelSize: 14
        anchors.top: lblHelp2.bottom
        anchors.topMargin: 5
        anchors.horizontalCenter: parent.horizontalCenter
    }

    PrimaryButton {
        id: btnReturnToLogin
        objectName: "btnReturnToLogin"
        text: "Return to log in"
        radius: 20
        Material.elevation: 0
        anchors.top: lblHelp3.bottom
        anchors.topMargin: 30
        onClicked: mystackview.pop(null)
    }
}
