import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// Text field with the normal ("success") and the error look.
TextField {
    id: pageTextField
    height: 40
    font.pixelSize: 14
    selectByMouse: true
    verticalAlignment: TextInput.AlignVCenter

    states: [
        State {
            name: "success"
        },
        State {
            name: "error"
            PropertyChanges {
                target: pageTextField
                Material.foreground: Material.Pink
                Material.accent: Material.Pink
            }
        }
    ]
}
