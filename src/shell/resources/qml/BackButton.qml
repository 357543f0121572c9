import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// Flat "Back" button of the top-left corner; disabled it greys its icon.
Button {
    id: backButton
    text: "Back"
    flat: true
    font.pixelSize: 14
    font.capitalization: Font.MixedCase
    anchors.top: parent.top
    anchors.topMargin: -5
    anchors.left: parent.left
    icon.source: "qrc:/images/arrow-back.svg"
    icon.width: 20
    icon.height: 20
    icon.color: "#0e0e0e"
    Material.background: "transparent"
    Material.elevation: 0

    states: [
        State {
            name: "enabled"
            PropertyChanges { target: backButton; enabled: true; icon.color: "#0e0e0e" }
        },
        State {
            name: "disabled"
            PropertyChanges { target: backButton; enabled: false; icon.color: "#9f9f9f" }
        }
    ]
}
