import QtQuick
import QtQuick.Controls

ApplicationWindow {
    objectName: "probeWindow"
    visible: true
    property string webSiteAddress: "built in"
    property string profileSiteAddress: "built in"
    onWebSiteAddressChanged: console.log("web site", webSiteAddress)
    onProfileSiteAddressChanged: console.log("profile site", profileSiteAddress)
    Component.onCompleted: console.log("page sees", backend.objectName, user_credentials.objectName, StatsModel.objectName)
}
