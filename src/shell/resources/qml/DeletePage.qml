import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "."

Page {
    id: resetWindow
    objectName: "resetWindow"
    padding: 0
    font.family: "Roboto"
    Material.theme: Material.Light
    Material.accent: Material.LightBlue
    background: Rectangle { color: "white" }

    Connections {
        target: backend
        function onSignalDeleteAccount() {
            mystackview.pop(null)
        }
        function onSignalDeleteAccountError(text) {
            lblDeleteError.text = text
            lblDeleteError.visible = true
        }
    }

    BackButton {
        id: btnDeleteBack
        objectName: "btnDeleteBack"
        onClicked: mystackview.pop()
    }

    GroupBox {
        id: grbDeleteAccount
        objectName: "grbDeleteAccount"
        height: 150
        anchors.verticalCenter: parent.verticalCenter
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        background: Rectangle {
            color: "#f7f7f7"
            radius: 10
            border.width: 0
        }

        GridLayout {
            id: deleteGrid
            objectName: "deleteGrid"
            anchors.fill: parent
            columns: 2
            rowSpacing: 20

            Label {
                id: lblDeleteQuestion
                objectName: "lblDeleteQuestion"
                text: "Do you want to delete your account?"
                font.pixelSize: 14
                Layout.row: 0
                Layout.column: 0
                Layout.columnSpan: 2
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 15
            }

            RoundButton {
                id: btnDeleteYes
                objectName: "btnDeleteYes"
                text: "        Yes        "
                radius: 20
                font.pixelSize: 14
                font.bold: true
                font.capitalization: Font.MixedCase
                Material.elevation: 1
                Material.background: "#FFFFFF"
                Material.foreground: "red"
                Layout.row: 1
                Layout.column: 0
                Layout.alignment: Qt.AlignHCenter
                onClicked: {
                    lblDeleteError.visible = false
                    backend.delete_user()
                }
            }

            RoundButton {
                id: btnDeleteNo
                objectName: "btnDeleteNo"
                text: "         No         "
                radius: 20
                font.pixelSize: 14
                font.bold: true
                font.capitalization: Font.MixedCase
                Material.elevation: 0
                Material.background: Material.LightBlue
                Material.foreground: "white"
                Layout.row: 1
                Layout.column: 1
                Layout.alignment: Qt.AlignHCenter
                onClicked: mystackview.pop()
            }
        }
    }

    ErrorLabel {
        id: lblDeleteError
        objectName: "lblDeleteError"
        anchors.top: grbDeleteAccount.bottom
        anchors.topMargin: 10
    }
}
