import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Controls.Material

Window {
    id: window
    objectName: "window"
    title: "Stats"
    flags: Qt.WindowCloseButtonHint | Qt.CustomizeWindowHint | Qt.Dialog | Qt.WindowTitleHint
    modality: Qt.ApplicationModal
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    Material.theme: Material.Light
    Material.accent: Material.LightBlue

    Rectangle {
        id: statsBackground
        objectName: "statsBackground"
        anchors.fill: parent
        color: "white"

        HorizontalHeaderView {
            id: horizontalHeader
            objectName: "horizontalHeader"
            syncView: tableView
            anchors.left: tableView.left
            anchors.top: parent.top
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            delegate: Rectangle {
                implicitWidth: Math.max(headerText.implicitWidth + 16, verticalHeader.width)
                implicitHeight: headerText.implicitHeight + 16
                color: "white"
                Text {
                    id: headerText
                    objectName: "headerText"
                    anchors.fill: parent
                    anchors.margins: 8
                    text: display
                    font.family: "Roboto"
                    font.pixelSize: 14
                    font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }

        VerticalHeaderView {
            id: verticalHeader
            objectName: "verticalHeader"
            syncView: tableView
            anchors.top: tableView.top
            anchors.left: parent.left
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            delegate: Rectangle {
                implicitWidth: rowText.implicitWidth + 16 + 10
                implicitHeight: rowText.implicitHeight + 16
                color: "white"
                Text {
                    id: rowText
                    objectName: "rowText"
                    anchors.fill: parent
                    anchors.margins: 8
                    anchors.leftMargin: 10
                    text: display
                    font.family: "Roboto"
                    font.pixelSize: 14
                    font.bold: true
                    horizontalAlignment: Text.AlignLeft
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }

        TableView {
            id: tableView
            objectName: "tableView"
            anchors.left: verticalHeader.right
            anchors.top: horizontalHeader.bottom
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            columnSpacing: 1
            rowSpacing: 1
            model: StatsModel
            delegate: Rectangle {
                implicitWidth: 70
                implicitHeight: 30
                color: "white"
                Text {
                    anchors.fill: parent
                    text: display
                    font.family: "Roboto"
                    font.pixelSize: 14
                    font.bold: false
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    wrapMode: Text.WordWrap
                }
            }
        }
    }
}
