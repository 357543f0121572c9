import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "."

Page {
    id: settingsWindow
    objectName: "settingsWindow"
    padding: 0
    font.family: "Roboto"
    Material.theme: Material.Light
    Material.accent: Material.LightBlue
    background: Rectangle { color: "white" }
    state: "on"

    // A running device test never outlives the page that started it.
    function stopRunningTest() {
        if (!btnSettingsTest.checked)
            return
        btnSettingsTest.checked = false
        settingsWindow.state = "on"
        backend.stop_test_devices()
    }

    function selectDevices() {
        cmbSettingsAudioIn.currentIndex = cmbSettingsAudioIn.find(backend.device_name_in)
        cmbSettingsAudioOut.currentIndex = cmbSettingsAudioOut.find(backend.device_name_out)
    }

    Component.onCompleted: {
        selectDevices()
        if (backend.language === "english")
            english.checked = true
        else
            russian.checked = true
        cmbSettingsVoice.currentIndex = cmbSettingsVoice.indexOfValue(backend.voice)
    }
    Component.onDestruction: stopRunningTest()
    StackView.onDeactivated: stopRunningTest()

    Connections {
        target: backend
        function onSignalInputVoiceLevelChanged(level) {
            progressBarAudioIn.value = level
        }
        function onSignalSettingsError(text) {
            lblSettingsError.state = "error"
            lblSettingsError.text = text
        }
        function onSignalVoiceChanged(voice) {
            cmbSettingsVoice.currentIndex = cmbSettingsVoice.indexOfValue(voice)
        }
        // A refreshed list keeps showing the device that is chosen.
        function onSignalDevicesInUpdated() {
            cmbSettingsAudioIn.currentIndex = cmbSettingsAudioIn.find(backend.device_name_in)
        }
        function onSignalDevicesOutUpdated() {
            cmbSettingsAudioOut.currentIndex = cmbSettingsAudioOut.find(backend.device_name_out)
        }
    }

    BackButton {
        id: btnSettingsBack
        objectName: "btnSettingsBack"
        onClicked: mystackview.pop()
    }

    GroupBox {
        id: grbSettingsAudio
        objectName: "grbSettingsAudio"
        title: "Audio settings"
        font.pixelSize: 14
        anchors.top: btnSettingsBack.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        background: Rectangle {
            y: 25
            width: parent.width
            height: parent.height - 27
            color: "#f7f7f7"
            radius: 10
            border.width: 0
        }

        GridLayout {
            id: gridAudio
            objectName: "gridAudio"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            columns: 3
            rowSpacing: 1

            Label {
                id: lblInputDevice
                objectName: "lblInputDevice"
                text: "Input device: "
                font.pixelSize: 12
                Layout.row: 1
                Layout.column: 0
                Layout.columnSpan: 3
            }

            ComboBox {
                id: cmbSettingsAudioIn
                objectName: "cmbSettingsAudioIn"
                model: backend.device_list_in
                font.pixelSize: 14
                popup.font.pixelSize: 14
                Layout.preferredHeight: 48
                Layout.fillWidth: true
                Layout.row: 2
                Layout.column: 0
                Layout.columnSpan: 3
                onPressedChanged: if (pressed) backend.update_devicelist("input")
                onActivated: {
                    lblSettingsError.state = "success"
                    backend.device_name_in = currentText
                }

                states: [
                    State { name: "enabled"; PropertyChanges { target: cmbSettingsAudioIn; enabled: true } },
                    State { name: "disabled"; PropertyChanges { target: cmbSettingsAudioIn; enabled: false } }
                ]
            }

            Label {
                id: lblInputLevel
                objectName: "lblInputLevel"
                text: "Input level:"
                font.pixelSize: 12
                Layout.row: 3
                Layout.column: 0
                Layout.leftMargin: 1
            }

            ProgressBar {
                id: progressBarAudioIn
                objectName: "progressBarAudioIn"
                from: 0
                to: 100
                Layout.row: 3
                Layout.column: 1
                Layout.columnSpan: 2
                Layout.leftMargin: 7
                Layout.topMargin: 3
                Layout.preferredWidth: gridAudio.width - 80
                Layout.minimumHeight: 30
            }

            Label {
                id: lblOutputDevice
                objectName: "lblOutputDevice"
                text: "Output device: "
                font.pixelSize: 12
                Layout.row: 4
                Layout.column: 0
                Layout.columnSpan: 3
                Layout.topMargin: 10
            }

            ComboBox {
                id: cmbSettingsAudioOut
                objectName: "cmbSettingsAudioOut"
                model: backend.device_list_out
                font.pixelSize: 14
                popup.font.pixelSize: 14
                Layout.preferredHeight: 48
                Layout.fillWidth: true
                Layout.row: 5
                Layout.column: 0
                Layout.columnSpan: 3
                onPressedChanged: if (pressed) backend.update_devicelist("output")
                onActivated: {
                    lblSettingsError.state = "success"
                    backend.device_name_out = currentText
                }

                states: [
                    State { name: "enabled"; PropertyChanges { target: cmbSettingsAudioOut; enabled: true } },
                    State { name: "disabled"; PropertyChanges { target: cmbSettingsAudioOut; enabled: false } }
                ]
            }

            RoundButton {
                id: btnSettingsTest
                objectName: "btnSettingsTest"
                checkable: true
                text: "Test microphone"
                font.pixelSize: 14
                font.bold: true
                font.capitalization: Font.MixedCase
                Material.foreground: "white"
                Material.background: Material.LightBlue
                Material.elevation: 0
                Layout.row: 6
                Layout.column: 0
                Layout.columnSpan: 3
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: gridAudio.width - 50
                Layout.topMargin: 7
                onToggled: {
                    if (checked) {
                        settingsWindow.state = "off"
                        backend.start_test_devices()
                    } else {
                        settingsWindow.state = "on"
                        backend.stop_test_devices()
                    }
                }

                states: [
                    State {
                        name: "on"
                        PropertyChanges { target: btnSettingsTest; Material.background: Material.LightBlue; text: "Test microphone" }
                    },
                    State {
                        name: "off"
                        PropertyChanges { target: btnSettingsTest; Material.background: Material.Red; text: "Stop test" }
                    }
                ]
            }
        }
    }

    GroupBox {
        id: grbSettingsVoice
        objectName: "grbSettingsVoice"
        title: "Voice settings"
        font.pixelSize: 14
        anchors.top: grbSettingsAudio.bottom
        anchors.topMargin: 7
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        background: Rectangle {
            y: 25
            width: parent.width
            height: parent.height - 30
            color: "#f7f7f7"
            radius: 10
            border.width: 0
        }

        GridLayout {
            id: gridVoice
            objectName: "gridVoice"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            anchors.top: parent.top
            anchors.topMargin: -10
            columns: 4
            rowSpacing: 0

            Label {
                id: lblLanguage
                objectName: "lblLanguage"
                text: "Language:"
                font.pixelSize: 12
                Layout.row: 0
                Layout.column: 0
                Layout.leftMargin: 1
            }

            RowLayout {
                id: rlLanguage
                objectName: "rlLanguage"
                Layout.row: 0
                Layout.column: 1
                Layout.columnSpan: 3

                ButtonGroup {
                    id: rgLanguage
                    objectName: "rgLanguage"
                    buttons: rlLanguage.children
                }

                RadioButton {
                    id: english
                    objectName: "english"
                    property string language: "english"
                    text: "English"
                    font.pixelSize: 14
                    onClicked: {
                        lblSettingsError.state = "success"
                        backend.language = language
                    }
                }

                RadioButton {
                    id: russian
                    objectName: "russian"
                    property string language: "multi_language"
                    text: "Multilingual"
                    font.pixelSize: 14
                    onClicked: {
                        lblSettingsError.state = "success"
                        backend.language = language
                    }
                }
            }

            Label {
                id: lblVoice
                objectName: "lblVoice"
                text: "Voice:"
                font.pixelSize: 12
                Layout.row: 1
                Layout.column: 0
            }

            RichLink {
                id: feedbackLabel
                objectName: "feedbackLabel"
                text: "<a href=\"" + stackWindow.profileSiteAddress
                      + "/#/private/cloning\" style=\"text-decoration:none\"><span style=\"color:#0078d7\">Make your personal voice</span></a>"
                Layout.row: 1
                Layout.column: 1
                Layout.columnSpan: 3
                Layout.leftMargin: 34
            }

            ComboBox {
                id: cmbSettingsVoice
                objectName: "cmbSettingsVoice"
                model: backend.voice_list
                textRole: "label"
                valueRole: "key"
                font.pixelSize: 14
                popup.font.pixelSize: 14
                Layout.preferredHeight: 48
                Layout.row: 2
                Layout.column: 0
                Layout.columnSpan: 3
                Layout.topMargin: -4
                Layout.preferredWidth: gridVoice.width - (btnSettingsListenVoice.width - 12)
                onActivated: {
                    lblSettingsError.state = "success"
                    backend.voice = currentValue
                }
            }

            RoundButton {
                id: btnSettingsListenVoice
                objectName: "btnSettingsListenVoice"
                icon.source: "qrc:/images/speaker.svg"
                icon.width: 20
                icon.height: 20
                icon.color: "#0e0e0e"
                Material.background: "transparent"
                Material.elevation: 0
                Layout.row: 2
                Layout.column: 3
                Layout.topMargin: -4
                onClicked: backend.listen_voice_template()

                ToolTip {
                    y: 45
                    delay: 2000
                    visible: btnSettingsListenVoice.hovered
                    text: "Listen"
                }
            }
        }
    }

    ErrorLabel {
        id: lblSettingsError
        objectName: "lblSettingsError"
        anchors.top: grbSettingsVoice.bottom
        anchors.topMargin: -10

        states: [
            State { name: "success"; PropertyChanges { target: lblSettingsError; visible: false } },
            State { name: "error"; PropertyChanges { target: lblSettingsError; visible: true } }
        ]
    }

    LinkLabel {
        id: lblDeleteAccount
        objectName: "lblDeleteAccount"
        text: "Delete account "
        font.pixelSize: 14
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 5
        anchors.horizontalCenter: parent.horizontalCenter
        onClicked: mystackview.push(delete_page)
    }

    states: [
        State {
            name: "on"
            PropertyChanges { target: btnSettingsTest; state: "on" }
            PropertyChanges { target: btnSettingsBack; state: "enabled" }
            PropertyChanges { target: cmbSettingsAudioIn; state: "enabled" }
            PropertyChanges { target: cmbSettingsAudioOut; state: "enabled" }
        },
        State {
            name: "off"
            PropertyChanges { target: btnSettingsTest; state: "off" }
            PropertyChanges { target: btnSettingsBack; state: "disabled" }
            PropertyChanges { target: cmbSettingsAudioIn; state: "disabled" }
            PropertyChanges { target: cmbSettingsAudioOut; state: "disabled" }
        }
    ]
}
