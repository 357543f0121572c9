import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import "."

Page {
    id: mainWindow
    objectName: "mainWindow"
    padding: 0
    font.family: "Roboto"
    Material.theme: Material.Light
    Material.accent: Material.LightBlue
    background: Rectangle { color: "white" }

    // Network-signal icon for a packet-loss percentage; anything not a number is the worst.
    function signalLevelIcon(lost) {
        var p = NaN
        if (typeof lost === "number")
            p = lost
        else if (typeof lost === "string" && lost.trim() !== "")
            p = Number(lost)
        var level = 0
        if (p <= 1.0)
            level = 4
        else if (p <= 2.0)
            level = 3
        else if (p <= 3.5)
            level = 2
        else if (p <= 5.0)
            level = 1
        return "qrc:/images/network_signal_level_" + level + ".svg"
    }

    function showVolume(shown) {
        var look = shown ? "visible" : "invisible"
        hearMyselfVolumeSlider.state = look
        sliderLabel.state = look
    }

    Component.onCompleted: {
        hearMyselfCheckBox.checked = backend.hear_myself
        hearMyselfVolumeSlider.value = backend.volume
        comboBox.currentIndex = comboBox.indexOfValue(backend.conversion_type)
    }

    StackView.onActivated: showVolume(backend.hear_myself)

    Connections {
        target: backend
        function onSignalConnected() {
            mainItem.state = "on"
        }
        function onSignalClientError(text) {
            lblSettingsError.text = text
            mainItem.state = "error"
        }
        function onSignalStatsReceived(stats) {
            btnNetworkSignalLevel.icon.source = signalLevelIcon(stats["packets-lost-percent"])
        }
    }

    Item {
        id: mainItem
        objectName: "mainItem"
        anchors.fill: parent
        state: "default"

        Image {
            id: logoImage
            objectName: "logoImage"
            source: "qrc:/images/logo.png"
            width: 140
            height: 40
            fillMode: Image.PreserveAspectFit
            anchors.top: parent.top
            anchors.left: parent.left
        }

        Button {
            id: btnLogout
            objectName: "btnLogout"
            text: " Log out"
            flat: true
            font.pixelSize: 14
            font.capitalization: Font.MixedCase
            icon.source: "qrc:/images/logout.svg"
            icon.width: 17
            icon.height: 17
            icon.color: "#0e0e0e"
            Material.background: "transparent"
            Material.elevation: 0
            anchors.top: parent.top
            anchors.topMargin: -5
            anchors.right: parent.right
            onClicked: {
                backend.logout()
                mystackview.pop()
            }

            states: [
                State {
                    name: "enabled"
                    PropertyChanges { target: btnLogout; enabled: true; icon.color: "#0e0e0e" }
                },
                State {
                    name: "disabled"
                    PropertyChanges { target: btnLogout; enabled: false; icon.color: "#9f9f9f" }
                }
            ]
        }

        Label {
            id: loginLabel
            objectName: "loginLabel"
            text: "<p align=\"center\">Ready to start</p>"
            textFormat: Text.RichText
            font.pixelSize: 18
            font.bold: false
            anchors.top: logoImage.bottom
            anchors.topMargin: 50
            anchors.horizontalCenter: parent.horizontalCenter

            states: [
                State {
                    name: "off"
                    PropertyChanges { target: loginLabel; text: "<p align=\"center\">Ready to start</p>" }
                },
                State {
                    name: "on"
                    PropertyChanges { target: loginLabel; text: "<p align=\"center\">Listening...</p>" }
                },
                State {
                    name: "error"
                    PropertyChanges { target: loginLabel; visible: false }
                }
            ]
        }

        ErrorLabel {
            id: lblSettingsError
            objectName: "lblSettingsError"
            anchors.top: logoImage.bottom
            anchors.topMargin: 50

            states: [
                State {
                    name: "off"
                    PropertyChanges { target: lblSettingsError; visible: false }
                },
                State {
                    name: "on"
                    PropertyChanges { target: lblSettingsError; visible: false }
                },
                State {
                    name: "error"
                    PropertyChanges { target: lblSettingsError; visible: true }
                }
            ]
        }

        RoundButton {
            id: btnNetworkSignalLevel
            objectName: "btnNetworkSignalLevel"
            visible: false
            icon.source: "qrc:/images/network_signal_level_4.svg"
            icon.width: 13
            icon.height: 13
            icon.color: "#0e0e0e"
            Material.background: "transparent"
            Material.elevation: 0
            anchors.bottom: btnMain.top
            anchors.bottomMargin: 21
            anchors.horizontalCenter: parent.horizontalCenter
            onClicked: statsWindow.visible = true

            ToolTip {
                y: 45
                delay: 2000
                visible: btnNetworkSignalLevel.hovered
                text: "Signal level"
            }

            states: [
                State {
                    name: "off"
                    PropertyChanges { target: btnNetworkSignalLevel; visible: false }
                },
                State {
                    name: "on"
                    PropertyChanges { target: btnNetworkSignalLevel; visible: true }
                }
            ]
        }

        BusyIndicator {
            id: busyIndicator
            objectName: "busyIndicator"
            running: true
            visible: false
            width: 120
            height: 120
            anchors.centerIn: parent

            states: [
                State {
                    name: "visible"
                    PropertyChanges { target: busyIndicator; visible: true }
                },
                State {
                    name: "invisible"
                    PropertyChanges { target: busyIndicator; visible: false }
                }
            ]
        }

        RoundButton {
            id: btnMain
            objectName: "btnMain"
            text: "Start"
            checkable: true
            width: 150
            height: 150
            anchors.centerIn: parent
            font.pixelSize: 18
            font.bold: true
            font.capitalization: Font.MixedCase
            Material.foreground: "white"
            Material.background: Material.LightBlue
            onToggled: {
                if (checked) {
                    mainItem.state = "loading"
                    backend.start()
                } else {
                    mainItem.state = "off"
                    backend.stop()
                }
            }

            states: [
                State {
                    name: "off"
                    PropertyChanges { target: btnMain; Material.background: Material.LightBlue; text: "Start"; checked: false }
                },
                State {
                    name: "loading"
                    PropertyChanges { target: btnMain; visible: false }
                },
                State {
                    name: "on"
                    PropertyChanges { target: btnMain; Material.background: Material.Red; text: "Stop"; checked: true }
                },
                State {
                    name: "error"
                    PropertyChanges { target: btnMain; checked: false }
                }
            ]
        }

        RichLink {
            id: feedbackLabel
            objectName: "feedbackLabel"
            property color linkColor: "#0078d7"
            text: "<p align=\"center\"><a href=\"" + stackWindow.webSiteAddress
                  + "/feedback\" style=\"text-decoration:none\"><span style=\"color:" + linkColor
                  + "\">Send your feedback</span></a></p>"
            anchors.top: btnMain.bottom
            anchors.topMargin: 50
            anchors.horizontalCenter: parent.horizontalCenter

            states: [
                State {
                    name: "enabled"
                    PropertyChanges { target: feedbackLabel; enabled: true; linkColor: "#0078d7" }
                },
                State {
                    name: "disabled"
                    PropertyChanges { target: feedbackLabel; enabled: false; linkColor: "#9f9f9f" }
                }
            ]
        }

        Label {
            id: comboBoxLabel
            objectName: "comboBoxLabel"
            text: "Speech pattern: "
            visible: false
            anchors.bottom: comboBox.top
            anchors.left: comboBox.left

            states: [
                State { name: "enabled"; PropertyChanges { target: comboBoxLabel; enabled: true } },
                State { name: "disabled"; PropertyChanges { target: comboBoxLabel; enabled: false } }
            ]
        }

        // The conversion type is not chosen on this page; the selector stays hidden.
        ComboBox {
            id: comboBox
            objectName: "comboBox"
            visible: false
            height: 48
            font.pixelSize: 14
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 80
            anchors.rightMargin: 80
            anchors.top: feedbackLabel.bottom
            anchors.topMargin: 10
            model: backend.engine_list
            textRole: "label"
            valueRole: "key"
            onActivated: backend.conversion_type = currentValue

            states: [
                State { name: "enabled"; PropertyChanges { target: comboBox; enabled: true } },
                State { name: "disabled"; PropertyChanges { target: comboBox; enabled: false } }
            ]
        }

        CheckBox {
            id: hearMyselfCheckBox
            objectName: "hearMyselfCheckBox"
            text: "Hear myself"
            font.pixelSize: 14
            anchors.bottom: parent.bottom
            anchors.left: parent.left
            anchors.leftMargin: 6
            onToggled: {
                backend.hear_myself = checked
                showVolume(checked)
            }

            states: [
                State { name: "enabled"; PropertyChanges { target: hearMyselfCheckBox; enabled: true } },
                State { name: "disabled"; PropertyChanges { target: hearMyselfCheckBox; enabled: false } }
            ]
        }

        Slider {
            id: hearMyselfVolumeSlider
            objectName: "hearMyselfVolumeSlider"
            width: 115
            value: 1.0
            anchors.bottom: hearMyselfCheckBox.top
            anchors.bottomMargin: -17
            anchors.left: hearMyselfCheckBox.left
            anchors.leftMargin: 3
            onMoved: backend.slider_moved(value)

            states: [
                State { name: "visible"; PropertyChanges { target: hearMyselfVolumeSlider; visible: true } },
                State { name: "invisible"; PropertyChanges { target: hearMyselfVolumeSlider; visible: false } }
            ]
        }

        Label {
            id: sliderLabel
            objectName: "sliderLabel"
            text: "Volume: "
            font.pixelSize: 12
            anchors.bottom: hearMyselfVolumeSlider.top
            anchors.bottomMargin: -10
            anchors.left: hearMyselfVolumeSlider.left
            anchors.leftMargin: 6

            states: [
                State { name: "visible"; PropertyChanges { target: sliderLabel; visible: true } },
                State { name: "invisible"; PropertyChanges { target: sliderLabel; visible: false } }
            ]
        }

        StatisticsPage {
            id: statsWindow
            objectName: "statsWindow"
            visible: false
            width: mainWindow.width - 20
            height: mainWindow.height * 2 / 5
        }

        RoundButton {
            id: btnSettings
            objectName: "btnSettings"
            icon.source: "qrc:/images/settings.svg"
            icon.width: 25
            icon.height: 25
            icon.color: "#0e0e0e"
            Material.background: "transparent"
            Material.elevation: 0
            anchors.bottom: parent.bottom
            anchors.right: parent.right
            onClicked: mystackview.push(second_page)

            ToolTip {
                y: 45
                delay: 2000
                visible: btnSettings.hovered
                text: "Settings"
            }

            states: [
                State {
                    name: "enabled"
                    PropertyChanges { target: btnSettings; enabled: true; icon.color: "#0e0e0e" }
                },
                State {
                    name: "disabled"
                    PropertyChanges { target: btnSettings; enabled: false; icon.color: "#9f9f9f" }
                }
            ]
        }

        states: [
            State {
                name: "default"
            },
            State {
                name: "loading"
                PropertyChanges { target: btnMain; state: "loading" }
                PropertyChanges { target: busyIndicator; state: "visible" }
                PropertyChanges { target: btnLogout; state: "disabled" }
                PropertyChanges { target: btnSettings; state: "disabled" }
                PropertyChanges { target: hearMyselfCheckBox; state: "disabled" }
                PropertyChanges { target: comboBox; state: "disabled" }
                PropertyChanges { target: comboBoxLabel; state: "disabled" }
                PropertyChanges { target: feedbackLabel; state: "disabled" }
            },
            State {
                name: "on"
                PropertyChanges { target: btnMain; state: "on" }
                PropertyChanges { target: busyIndicator; state: "invisible" }
                PropertyChanges { target: loginLabel; state: "on" }
                PropertyChanges { target: btnNetworkSignalLevel; state: "on" }
                PropertyChanges { target: btnLogout; state: "disabled" }
                PropertyChanges { target: btnSettings; state: "disabled" }
                PropertyChanges { target: hearMyselfCheckBox; state: "disabled" }
                PropertyChanges { target: comboBox; state: "disabled" }
                PropertyChanges { target: comboBoxLabel; state: "disabled" }
                PropertyChanges { target: feedbackLabel; state: "disabled" }
            },
            State {
                name: "off"
                PropertyChanges { target: btnMain; state: "off" }
                PropertyChanges { target: busyIndicator; state: "invisible" }
                PropertyChanges { target: loginLabel; state: "off" }
                PropertyChanges { target: btnNetworkSignalLevel; state: "off" }
                PropertyChanges { target: btnLogout; state: "enabled" }
                PropertyChanges { target: btnSettings; state: "enabled" }
                PropertyChanges { target: hearMyselfCheckBox; state: "enabled" }
                PropertyChanges { target: comboBox; state: "enabled" }
                PropertyChanges { target: comboBoxLabel; state: "enabled" }
                PropertyChanges { target: feedbackLabel; state: "enabled" }
            },
            State {
                name: "error"
                PropertyChanges { target: btnMain; state: "error" }
                PropertyChanges { target: loginLabel; state: "error" }
                PropertyChanges { target: lblSettingsError; state: "error" }
            }
        ]
    }
}
