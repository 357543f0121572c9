import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import "harness.js" as H

TestCase {
    id: testCase
    name: "MainPage"
    when: windowShown

    function init() {
        fakeLog.reset()
        H.failOnQmlWarnings(testCase)
    }

    function el(win, name) { return H.child(testCase, H.current(testCase, win), name) }

    function open() {
        var win = H.openWindow(testCase)
        H.toMainPage(testCase, win)
        return win
    }

    function icon(level) { return "qrc:/images/network_signal_level_" + level + ".svg" }

    function test_start() {
        fakeLog.setVolume(0.35)
        var win = open()
        compare(H.child(testCase, H.current(testCase, win), "mainItem").state, "default")
        var main = el(win, "btnMain")
        compare(main.text, "Start")
        verify(!main.checked)
        verify(main.visible)
        compare(main.Material.background, Material.color(Material.LightBlue))
        verify(!el(win, "busyIndicator").visible)
        verify(el(win, "loginLabel").visible)
        compare(el(win, "loginLabel").text, "<p align=\"center\">Ready to start</p>")
        verify(!el(win, "lblSettingsError").visible)
        verify(!el(win, "btnNetworkSignalLevel").visible)
        compare(String(el(win, "btnNetworkSignalLevel").icon.source), icon(4))
        compare(el(win, "btnLogout").text, " Log out")
        verify(!el(win, "comboBox").visible)
        verify(!el(win, "comboBoxLabel").visible)
        compare(el(win, "comboBox").currentValue, "convert_whisper")
        compare(el(win, "comboBox").currentText, "Whisper")
        // The slider starts where the monitor gain stands now.
        compare(el(win, "hearMyselfVolumeSlider").value, 0.35)
        compare(el(win, "statsWindow").visible, false)
    }

    // Steps: "start" and "stop" toggle the button like a user; others are backend signals.
    function act(win, steps) {
        for (var i = 0; i < steps.length; ++i) {
            var s = steps[i]
            if (s === "start" || s === "stop")
                H.click(testCase, win, "btnMain")
            else if (s === "connected")
                backend.signalConnected()
            else if (s === "error")
                backend.signalClientError("<p align=\"center\">Service or network problem. Try again later</p>")
        }
    }

    function test_states_data() {
        return [
            { tag: "loading", steps: ["start"], state: "loading", button: false, text: "Start", checked: true,
              busy: true, status: "Ready to start", error: false, network: false, controls: false, calls: ["start"] },
            { tag: "on", steps: ["start", "connected"], state: "on", button: true, text: "Stop", checked: true,
              busy: false, status: "Listening...", error: false, network: true, controls: false, calls: ["start"] },
            { tag: "off", steps: ["start", "connected", "stop"], state: "off", button: true, text: "Start", checked: false,
              busy: false, status: "Ready to start", error: false, network: false, controls: true, calls: ["start", "stop"] },
            // The session's connect deadline ends "loading" with an error like any other.
            { tag: "error while loading", steps: ["start", "error"], state: "error", button: true, text: "Start", checked: false,
              busy: false, status: "", error: true, network: false, controls: true, calls: ["start"] },
            { tag: "error while on", steps: ["start", "connected", "error"], state: "error", button: true, text: "Start", checked: false,
              busy: false, status: "", error: true, network: false, controls: true, calls: ["start"] },
            { tag: "start again after an error", steps: ["start", "error", "start"], state: "loading", button: false, text: "Start", checked: true,
              busy: true, status: "Ready to start", error: false, network: false, controls: false, calls: ["start", "start"] },
            { tag: "on again after an error", steps: ["start", "error", "start", "connected"], state: "on", button: true, text: "Stop", checked: true,
              busy: false, status: "Listening...", error: false, network: true, controls: false, calls: ["start", "start"] },
            { tag: "second error", steps: ["start", "error", "error"], state: "error", button: true, text: "Start", checked: false,
              busy: false, status: "", error: true, network: false, controls: true, calls: ["start"] },
        ]
    }

    function test_states(data) {
        var win = open()
        fakeLog.clear()
        act(win, data.steps)
        var item = H.child(testCase, H.current(testCase, win), "mainItem")
        compare(item.state, data.state)
        var main = el(win, "btnMain")
        compare(main.visible, data.button)
        compare(main.text, data.text)
        compare(main.checked, data.checked)
        compare(main.Material.background,
                Material.color(data.text === "Stop" ? Material.Red : Material.LightBlue))
        compare(el(win, "busyIndicator").visible, data.busy)
        compare(el(win, "loginLabel").visible, data.status !== "")
        if (data.status !== "")
            compare(el(win, "loginLabel").text, "<p align=\"center\">" + data.status + "</p>")
        compare(el(win, "lblSettingsError").visible, data.error)
        if (data.error)
            compare(el(win, "lblSettingsError").text,
                    "<p align=\"center\">Service or network problem. Try again later</p>")
        compare(el(win, "btnNetworkSignalLevel").visible, data.network)
        var names = ["btnLogout", "btnSettings", "hearMyselfCheckBox", "feedbackLabel", "comboBox", "comboBoxLabel"]
        for (var i = 0; i < names.length; ++i)
            compare(el(win, names[i]).enabled, data.controls, names[i])
        compare(String(el(win, "btnLogout").icon.color), data.controls ? "#0e0e0e" : "#9f9f9f")
        compare(String(el(win, "btnSettings").icon.color), data.controls ? "#0e0e0e" : "#9f9f9f")
        verify(el(win, "feedbackLabel").text.indexOf(data.controls ? "#0078d7" : "#9f9f9f") >= 0)
        var calls = fakeLog.names().filter(function(n) { return n === "start" || n === "stop" })
        compare(calls, data.calls)
    }

    function test_network_icon_data() {
        return [
            { tag: "0", p: 0, level: 4 },
            { tag: "1.0", p: 1.0, level: 4 },
            { tag: "1.01", p: 1.01, level: 3 },
            { tag: "2.0", p: 2.0, level: 3 },
            { tag: "2.5", p: 2.5, level: 2 },
            { tag: "3.5", p: 3.5, level: 2 },
            { tag: "3.6", p: 3.6, level: 1 },
            { tag: "5.0", p: 5.0, level: 1 },
            { tag: "5.001", p: 5.001, level: 0 },
            { tag: "50", p: 50, level: 0 },
            { tag: "text 0.0", p: "0.0", level: 4 },
            { tag: "text 4.2", p: "4.2", level: 1 },
            { tag: "text, not a number", p: "n/a", level: 0 },
            { tag: "empty text", p: "", level: 0 },
            { tag: "null", p: null, level: 0 },
            { tag: "missing", missing: true, level: 0 },
        ]
    }

    function test_network_icon(data) {
        var win = open()
        act(win, ["start", "connected"])
        var stats = { "delay": 0.2 }
        if (!data.missing)
            stats["packets-lost-percent"] = data.p
        backend.signalStatsReceived(stats)
        compare(String(el(win, "btnNetworkSignalLevel").icon.source), icon(data.level))
    }

    function test_icon_keeps_the_previous_level() {
        var win = open()
        act(win, ["start", "connected"])
        backend.signalStatsReceived({ "packets-lost-percent": 4.0 })
        act(win, ["stop", "start", "connected"])
        compare(String(el(win, "btnNetworkSignalLevel").icon.source), icon(1))
    }

    function test_statistics_window() {
        var win = open()
        fakeLog.setStats({ "outbound-rtp": { "packetsSent": 120, "nackCount": 0 }, "delay": 0.25 })
        act(win, ["start", "connected"])
        var stats = el(win, "statsWindow")
        H.click(testCase, win, "btnNetworkSignalLevel")
        verify(stats.visible)
        compare(stats.title, "Stats")
        compare(stats.width, 330)
        compare(stats.height, 208)
        compare(stats.minimumWidth, 330)
        compare(stats.maximumHeight, 208)
        compare(stats.modality, Qt.ApplicationModal)
        var table = findChild(stats.contentItem, "tableView")
        compare(table.model, StatsModel)
        tryVerify(function() { return table.rows === 5 && table.columns === 3 }, 2000)
        waitForRendering(stats.contentItem)
        var cell = table.itemAtCell(Qt.point(1, 0))
        verify(cell !== null)
        compare(cell.children[0].text, "120")
        compare(table.itemAtCell(Qt.point(0, 0)).children[0].text, "Client")
        compare(table.itemAtCell(Qt.point(1, 4)).children[0].text, "0.25")
        compare(table.itemAtCell(Qt.point(2, 0)).children[0].text, "-")
        var header = findChild(stats.contentItem, "horizontalHeader")
        compare(header.rows, 1)
        compare(header.columns, 3)
        compare(header.itemAtCell(Qt.point(1, 0)).children[0].text, "Send")
        var side = findChild(stats.contentItem, "verticalHeader")
        compare(side.itemAtCell(Qt.point(0, 4)).children[0].text, "Delay (sec)")
        stats.close()
        verify(!stats.visible)
    }

    function test_hear_myself_data() {
        return [
            { tag: "stored off", stored: false },
            { tag: "stored on", stored: true },
        ]
    }

    function test_hear_myself(data) {
        fakeLog.setStoredFlags(false, data.stored)
        var win = open()
        var box = el(win, "hearMyselfCheckBox")
        compare(box.checked, data.stored)
        compare(el(win, "hearMyselfVolumeSlider").visible, data.stored)
        compare(el(win, "sliderLabel").visible, data.stored)
        H.click(testCase, win, "hearMyselfCheckBox")
        compare(fakeLog.lastArgs("set hear_myself"), [!data.stored])
        compare(el(win, "hearMyselfVolumeSlider").visible, !data.stored)
        compare(el(win, "sliderLabel").visible, !data.stored)
        // Back from the settings page the slider follows the flag again.
        H.click(testCase, win, "btnSettings")
        H.click(testCase, win, "btnSettingsBack")
        compare(el(win, "hearMyselfVolumeSlider").visible, !data.stored)
    }

    function test_slider_sets_the_monitor_gain() {
        fakeLog.setStoredFlags(false, true)
        var win = open()
        var slider = el(win, "hearMyselfVolumeSlider")
        mouseClick(slider, slider.leftPadding + slider.availableWidth * 0.25, slider.height / 2)
        compare(fakeLog.count("slider_moved"), 1)
        var value = fakeLog.lastArgs("slider_moved")[0]
        compare(value, slider.value)
        verify(value > 0.1 && value < 0.4, "value " + value)
        // A new main page after signing out and in again starts at that gain.
        H.click(testCase, win, "btnLogout")
        H.toMainPage(testCase, win)
        compare(el(win, "hearMyselfVolumeSlider").value, value)
    }

    function test_feedback_link() {
        var win = open()
        var label = el(win, "feedbackLabel")
        var link = label.text.match(/href="([^"]*)"/)[1]
        compare(link, win.webSiteAddress + "/feedback")
        label.linkActivated(link)
        compare(fakeLog.openedUrls(), [win.webSiteAddress + "/feedback"])
    }
}
