import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import "harness.js" as H

TestCase {
    id: testCase
    name: "RootWindow"
    when: windowShown

    function init() {
        fakeLog.reset()
        H.failOnQmlWarnings(testCase)
    }

    function test_fixed_window() {
        var win = H.openWindow(testCase)
        compare(win.title, "QuorvelAI")
        compare(win.width, 350)
        compare(win.height, 520)
        compare(win.minimumWidth, 350)
        compare(win.maximumWidth, 350)
        compare(win.minimumHeight, 520)
        compare(win.maximumHeight, 520)
        compare(H.pageNames(testCase, win), ["SplashScreen"])
        verify(!(win.flags & Qt.WindowMinimizeButtonHint))
        verify(!(win.flags & Qt.WindowMaximizeButtonHint))
        verify(win.flags & Qt.WindowCloseButtonHint)
    }

    Component {
        id: otherWindow
        Window { width: 50; height: 50; visible: true }
    }

    function test_closing_calls_close() {
        var win = H.openWindow(testCase)
        H.toSettingsPage(testCase, win)
        H.click(testCase, win, "btnSettingsTest")
        fakeLog.clear()
        win.close()
        compare(fakeLog.names().indexOf("close"), 0)
        verify(!win.visible)
    }

    // After a browser sign-in the window stays on top until its active state next changes.
    function test_stays_on_top_until_focus_changes() {
        var win = H.openWindow(testCase)
        var flags = win.flags
        verify(!(flags & Qt.WindowStaysOnTopHint))
        backend.signalGetOnTop()
        compare(win.flags, flags | Qt.WindowStaysOnTopHint)
        win.requestActivate()
        tryVerify(function() { return win.active }, 2000)
        var other = createTemporaryObject(otherWindow, testCase)
        other.requestActivate()
        tryCompare(win, "flags", flags, 2000)
        // Without the hint a change of focus leaves the flags as they are.
        win.requestActivate()
        tryVerify(function() { return win.active }, 2000)
        compare(win.flags, flags)
    }
}
