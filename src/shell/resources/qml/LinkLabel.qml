import QtQuick
import QtQuick.Controls

// A clickable text in link colour with the pointing hand.
Label {
    id: linkLabel
    signal clicked()
    color: "#0078d7"
    font.pixelSize: 12

    MouseArea {
        anchors.fill: parent
        enabled: linkLabel.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: linkLabel.clicked()
    }
}
