import QtQuick
import QtQuick.Controls

ApplicationWindow {
    objectName: "probeWindow"
    visible: true
    Component.onCompleted: console.log("page sees", backend.objectName, user_credentials.objectName, StatsModel.objectName)
}
