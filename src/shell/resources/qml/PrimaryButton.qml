import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The page's main action: light blue, white bold text, 50 px in from both sides.
RoundButton {
    id: primaryButton
    anchors.left: parent.left
    anchors.right: parent.right
    anchors.leftMargin: 50
    anchors.rightMargin: 50
    font.pixelSize: 14
    font.bold: true
    font.capitalization: Font.MixedCase
    Material.background: Material.LightBlue
    Material.foreground: "white"
}
