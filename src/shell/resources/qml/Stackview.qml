import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Controls.Material
import "."

Window {
    id: stackWindow
    objectName: "stackWindow"
    title: "QuorvelAI"
    visible: true
    width: 350
    height: 520
    minimumWidth: 350
    maximumWidth: 350
    minimumHeight: 520
    maximumHeight: 520
    flags: Qt.Window | Qt.WindowSystemMenuHint | Qt.WindowCloseButtonHint
           | Qt.WindowTitleHint | Qt.CustomizeWindowHint

    // Addresses of the web site and of the profile site; the program may replace them.
    property string webSiteAddress: "https://quorvel.example"
    property string profileSiteAddress: "https://profile.quorvel.example"

    onClosing: (close) => backend.close()

    // A browser sign-in brings the window to the front until its focus next changes.
    onActiveChanged: stackWindow.flags = stackWindow.flags & ~Qt.WindowStaysOnTopHint

    Connections {
        target: backend
        function onSignalGetOnTop() {
            stackWindow.flags = stackWindow.flags | Qt.WindowStaysOnTopHint
        }
        // Signed out by the provider: back to the sign-in page, which shows why.
        function onSignalSessionEnded() {
            mystackview.pop(null)
        }
    }

    StackView {
        id: mystackview
        objectName: "mystackview"
        anchors.fill: parent
        initialItem: splash_screen
    }

    Component { id: splash_screen; SplashScreen {} }
    Component { id: starting_page; MainPage {} }
    Component { id: second_page; SettingsPage {} }
    Component { id: sign_up_page; SignUpPage {} }
    Component { id: reset_page; ResetPage {} }
    Component { id: reset_done_page; ResetDonePage {} }
    Component { id: delete_page; DeletePage {} }
    Component { id: verify_page; VerifyEmailPage {} }
}
