import QtQuick
import QtQuick.Controls

// Full-width message strip; the backend hands it a centred rich-text paragraph.
Label {
    id: errorLabel
    anchors.left: parent.left
    anchors.right: parent.right
    visible: false
    font.pixelSize: 12
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    textFormat: Text.RichText
    wrapMode: Text.WordWrap
    background: Rectangle {
        color: "#ffffae"
        border.width: 0
    }
}
