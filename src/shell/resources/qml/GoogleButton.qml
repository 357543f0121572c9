import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// White button with the Google mark in its own colours.
RoundButton {
    id: googleButton
    anchors.left: parent.left
    anchors.right: parent.right
    anchors.leftMargin: 50
    anchors.rightMargin: 50
    radius: 20
    font.pixelSize: 14
    font.bold: true
    font.capitalization: Font.MixedCase
    icon.source: "qrc:/images/logo_google.svg"
    icon.width: 22
    icon.height: 22
    icon.color: "transparent"
    Material.background: "#FFFFFF"
    Material.foreground: "#757575"
}
