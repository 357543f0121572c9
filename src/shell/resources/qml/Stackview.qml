// Stand-in root window until the pages arrive: the window and its page stack only.
import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: stackWindow
    objectName: "stackWindow"
    width: 400
    height: 640
    visible: true
    title: "QuorvelApp"

    StackView {
        id: mystackview
        objectName: "mystackview"
        anchors.fill: parent
    }
}
