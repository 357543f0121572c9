import QtQuick
import QtQuick.Controls
import QtTest
import "harness.js" as H

TestCase {
    id: testCase
    name: "RootWindow"
    when: windowShown

    function init() { fakeLog.reset() }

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
}
