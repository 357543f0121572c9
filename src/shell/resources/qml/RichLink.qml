import QtQuick
import QtQuick.Controls

// Rich text whose links open in the system's browser; the hand shows only over a link.
Label {
    id: richLink
    font.pixelSize: 12
    textFormat: Text.RichText
    onLinkActivated: (link) => Qt.openUrlExternally(link)

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.NoButton
        cursorShape: richLink.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
    }
}
