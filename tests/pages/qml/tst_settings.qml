import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import "harness.js" as H

TestCase {
    id: testCase
    name: "SettingsPage"
    when: windowShown

    readonly property var voices: ({
        "english": [{ "label": "Anna", "key": "anna", "gender": "female" },
                    { "label": "Bob", "key": "bob", "gender": "male" }],
        "multi_language": [{ "label": "Chris", "key": "chris", "gender": "male" },
                           { "label": "Dana", "key": "dana", "gender": "female" }]
    })

    function init() {
        fakeLog.reset()
        H.failOnQmlWarnings(testCase)
        fakeLog.setDeviceLists(["* Built-in microphone", "  USB headset"],
                               ["* Speakers", "  QuorvelAudioDevice"])
        fakeLog.setVoices(voices)
        backend.device_name_in = "  USB headset"
        backend.device_name_out = "  QuorvelAudioDevice"
        backend.language = "english"
        backend.voice = "bob"
    }

    function el(win, name) { return H.child(testCase, H.current(testCase, win), name) }

    function open() {
        var win = H.openWindow(testCase)
        H.toSettingsPage(testCase, win)
        fakeLog.clear()
        return win
    }

    function test_start() {
        var win = open()
        compare(H.current(testCase, win).state, "on")
        var test = el(win, "btnSettingsTest")
        compare(test.text, "Test microphone")
        compare(test.Material.background, Material.color(Material.LightBlue))
        verify(el(win, "btnSettingsBack").enabled)
        compare(el(win, "cmbSettingsAudioIn").currentText, "  USB headset")
        compare(el(win, "cmbSettingsAudioOut").currentText, "  QuorvelAudioDevice")
        compare(el(win, "cmbSettingsVoice").currentText, "Bob")
        verify(el(win, "english").checked)
        verify(!el(win, "russian").checked)
        compare(el(win, "russian").text, "Multilingual")
        verify(!el(win, "lblSettingsError").visible)
        compare(el(win, "lblDeleteAccount").text, "Delete account ")
        compare(el(win, "progressBarAudioIn").to, 100)
    }

    function test_stored_language_data() {
        return [
            { tag: "english", language: "english", english: true },
            { tag: "multilingual", language: "multi_language", english: false },
            { tag: "anything else", language: "klingon", english: false },
        ]
    }

    function test_stored_language(data) {
        backend.language = data.language
        var win = open()
        compare(el(win, "english").checked, data.english)
        compare(el(win, "russian").checked, !data.english)
    }

    function test_device_test() {
        var win = open()
        H.click(testCase, win, "btnSettingsTest")
        compare(fakeLog.names(), ["start_test_devices"])
        compare(H.current(testCase, win).state, "off")
        var test = el(win, "btnSettingsTest")
        compare(test.text, "Stop test")
        compare(test.Material.background, Material.color(Material.Red))
        verify(!el(win, "btnSettingsBack").enabled)
        verify(!el(win, "cmbSettingsAudioIn").enabled)
        verify(!el(win, "cmbSettingsAudioOut").enabled)
        var usable = ["english", "russian", "cmbSettingsVoice", "btnSettingsListenVoice", "lblDeleteAccount"]
        for (var i = 0; i < usable.length; ++i)
            verify(el(win, usable[i]).enabled, usable[i])
        backend.signalInputVoiceLevelChanged(42)
        compare(el(win, "progressBarAudioIn").value, 42)
        H.click(testCase, win, "btnSettingsTest")
        compare(fakeLog.names(), ["start_test_devices", "stop_test_devices"])
        compare(H.current(testCase, win).state, "on")
        compare(test.text, "Test microphone")
        verify(el(win, "btnSettingsBack").enabled)
        compare(el(win, "progressBarAudioIn").value, 42)
    }

    function test_failed_test_start_stays_off() {
        var win = open()
        H.click(testCase, win, "btnSettingsTest")
        backend.signalSettingsError("<p align=\"center\">Input device not found!</p>")
        compare(H.current(testCase, win).state, "off")
        verify(el(win, "lblSettingsError").visible)
        compare(el(win, "lblSettingsError").text, "<p align=\"center\">Input device not found!</p>")
        H.click(testCase, win, "btnSettingsTest")
        compare(H.current(testCase, win).state, "on")
        compare(fakeLog.count("stop_test_devices"), 1)
    }

    // A running test ends with the page, whichever way the page goes.
    function test_test_stops_when_the_page_goes_data() {
        return [
            { tag: "delete page pushed", leave: "delete", stack: ["SplashScreen", "MainPage", "SettingsPage", "DeletePage"] },
            { tag: "page destroyed by a sign-in", leave: "login", stack: ["SplashScreen", "MainPage"] },
            { tag: "page destroyed with the window", leave: "window", stack: [] },
        ]
    }

    function test_test_stops_when_the_page_goes(data) {
        var win = open()
        H.click(testCase, win, "btnSettingsTest")
        var page = H.current(testCase, win)
        if (data.leave === "delete") {
            H.click(testCase, win, "lblDeleteAccount")
            compare(page.state, "on")
            compare(H.child(testCase, page, "btnSettingsTest").checked, false)
        } else if (data.leave === "login") {
            H.emitAndSettle(testCase, win, "signalLogin")
        } else {
            win.destroy()
            tryVerify(function() { return fakeLog.count("stop_test_devices") > 0 }, 5000)
        }
        if (data.stack.length > 0)
            compare(H.pageNames(testCase, win), data.stack)
        wait(20)
        compare(fakeLog.count("stop_test_devices"), 1)
    }

    function test_device_box_refreshes_before_it_opens_data() {
        return [
            { tag: "input", box: "cmbSettingsAudioIn", kind: "input", pick: 0, property: "device_name_in", entry: "* Built-in microphone" },
            { tag: "output", box: "cmbSettingsAudioOut", kind: "output", pick: 0, property: "device_name_out", entry: "* Speakers" },
        ]
    }

    function test_device_box_refreshes_before_it_opens(data) {
        var win = open()
        var box = el(win, data.box)
        var before = box.currentText
        H.clickItem(testCase, box)
        tryVerify(function() { return box.popup.opened }, 2000)
        compare(fakeLog.names(), ["update_devicelist"])
        compare(fakeLog.lastArgs("update_devicelist"), [data.kind])
        // The refreshed list still shows the chosen device.
        compare(box.currentText, before)
        backend.signalSettingsError("<p align=\"center\">x</p>")
        var list = box.popup.contentItem
        var delegate = list.itemAtIndex(data.pick)
        verify(delegate !== null)
        H.clickItem(testCase, delegate)
        tryVerify(function() { return !box.popup.visible }, 2000)
        compare(fakeLog.lastArgs("set " + data.property), [data.entry])
        compare(backend[data.property], data.entry)
        verify(!el(win, "lblSettingsError").visible)
    }

    function test_language_choice_moves_the_voice() {
        var win = open()
        backend.signalSettingsError("<p align=\"center\">x</p>")
        H.click(testCase, win, "russian")
        compare(fakeLog.lastArgs("set language"), ["multi_language"])
        verify(!el(win, "lblSettingsError").visible)
        compare(el(win, "cmbSettingsVoice").currentText, "Chris")
        verify(el(win, "russian").checked)
        verify(!el(win, "english").checked)
        H.click(testCase, win, "english")
        compare(el(win, "cmbSettingsVoice").currentText, "Anna")
    }

    function test_voice_choice() {
        var win = open()
        backend.signalSettingsError("<p align=\"center\">x</p>")
        var box = el(win, "cmbSettingsVoice")
        H.clickItem(testCase, box)
        tryVerify(function() { return box.popup.opened }, 2000)
        H.clickItem(testCase, box.popup.contentItem.itemAtIndex(0))
        tryVerify(function() { return !box.popup.visible }, 2000)
        compare(fakeLog.lastArgs("set voice"), ["anna"])
        verify(!el(win, "lblSettingsError").visible)
        backend.signalVoiceChanged("bob")
        compare(box.currentText, "Bob")
    }

    function test_error_stays_through_listen_and_test() {
        var win = open()
        backend.signalSettingsError("<p align=\"center\">Sample not found</p>")
        H.click(testCase, win, "btnSettingsListenVoice")
        compare(fakeLog.count("listen_voice_template"), 1)
        H.click(testCase, win, "btnSettingsTest")
        H.click(testCase, win, "btnSettingsTest")
        verify(el(win, "lblSettingsError").visible)
        compare(el(win, "lblSettingsError").state, "error")
    }

    function test_personal_voice_link() {
        var win = open()
        var label = el(win, "feedbackLabel")
        var link = label.text.match(/href="([^"]*)"/)[1]
        compare(link, win.profileSiteAddress + "/#/private/cloning")
        label.linkActivated(link)
        compare(fakeLog.openedUrls(), [win.profileSiteAddress + "/#/private/cloning"])
    }
}
