import QtQuick
import QtQuick.Controls
import QtTest
import "harness.js" as H

TestCase {
    id: testCase
    name: "VerifyEmailPage"
    when: windowShown

    function init() {
        fakeLog.reset()
        H.failOnQmlWarnings(testCase)
    }

    function open(username) {
        var win = H.openWindow(testCase)
        H.click(testCase, win, "signupLabel")
        H.type(testCase, H.child(testCase, H.current(testCase, win), "textUsername"), username)
        H.emitAndSettle(testCase, win, "signalSignUp")
        return win
    }

    // A short countdown with fast ticks; the page's own arithmetic is what is tested.
    function shorten(page, seconds) {
        var timer = H.child(testCase, page, "timer")
        page.counter = seconds
        timer.interval = 10
        return timer
    }

    function test_start() {
        var win = open("user@example.org")
        var page = H.current(testCase, win)
        var button = H.child(testCase, page, "btnResetPassword")
        compare(page.counter, 300)
        compare(H.child(testCase, page, "timer").interval, 1000)
        verify(H.child(testCase, page, "timer").running)
        compare(button.state, "disabled")
        verify(!button.enabled)
        compare(button.text, "Resend e-mail")
        compare(H.child(testCase, page, "lblHelp1").text,
                "<p align=\"center\">Please click on the verification link that has been</p>")
        compare(H.child(testCase, page, "lblHelp2").text,
                "<p align=\"center\">sent to <span style=\"font-weight:600\">user@example.org</span></p>")
    }

    // The typed address is shown inside rich text, so its markup characters are escaped.
    function test_address_is_escaped() {
        var win = open("<b>x</b>&\"'@example.org")
        var label = H.child(testCase, H.current(testCase, win), "lblHelp2")
        compare(label.text, "<p align=\"center\">sent to <span style=\"font-weight:600\">"
                + "&lt;b&gt;x&lt;/b&gt;&amp;&quot;&#39;@example.org</span></p>")
    }

    function test_countdown_text_data() {
        return [
            { tag: "299", counter: 300, ticks: 1, text: "Resend e-mail in 04:59" },
            { tag: "60", counter: 61, ticks: 1, text: "Resend e-mail in 01:00" },
            { tag: "59", counter: 60, ticks: 1, text: "Resend e-mail in 00:59" },
            { tag: "9", counter: 12, ticks: 3, text: "Resend e-mail in 00:09" },
            { tag: "0", counter: 2, ticks: 2, text: "Resend e-mail in 00:00" },
        ]
    }

    function test_countdown_text(data) {
        var win = open("a@b.c")
        var page = H.current(testCase, win)
        var timer = H.child(testCase, page, "timer")
        timer.stop()
        page.counter = data.counter
        for (var i = 0; i < data.ticks; ++i)
            timer.triggered()
        var button = H.child(testCase, page, "btnResetPassword")
        compare(button.text, data.text)
        verify(!button.enabled)
    }

    // Polls at every count that is a multiple of 7, 0 included; enabled one tick after 0.
    function test_polls_data() {
        return [
            { tag: "15 s", seconds: 15, polls: 3 },
            { tag: "8 s", seconds: 8, polls: 2 },
            { tag: "7 s", seconds: 7, polls: 1 },
            { tag: "6 s", seconds: 6, polls: 1 },
            { tag: "300 s", seconds: 300, polls: 43 },
        ]
    }

    function test_polls(data) {
        var win = open("a@b.c")
        var page = H.current(testCase, win)
        var timer = H.child(testCase, page, "timer")
        timer.stop()
        fakeLog.clear()
        page.counter = data.seconds
        var firstPoll = -1
        for (var i = 1; i <= data.seconds; ++i) {
            timer.triggered()
            if (firstPoll < 0 && fakeLog.count("check_email_verified") > 0)
                firstPoll = i
        }
        compare(fakeLog.count("check_email_verified"), data.polls)
        var button = H.child(testCase, page, "btnResetPassword")
        verify(!button.enabled)
        timer.triggered()
        verify(button.enabled)
        compare(button.text, "Resend e-mail")
        compare(fakeLog.count("check_email_verified"), data.polls)
        if (data.seconds === 300)
            compare(firstPoll, 6)
    }

    function test_runs_down_and_resends() {
        var win = open("a@b.c")
        var page = H.current(testCase, win)
        var timer = shorten(page, 8)
        var button = H.child(testCase, page, "btnResetPassword")
        tryVerify(function() { return button.enabled }, 5000)
        verify(!timer.running)
        compare(fakeLog.count("check_email_verified"), 2)
        compare(fakeLog.count("resend_email"), 0)
        fakeLog.clear()
        timer.interval = 60000  // no tick between the click and the look at the button
        H.click(testCase, win, "btnResetPassword")
        compare(fakeLog.count("resend_email"), 1)
        verify(!button.enabled)
        compare(button.text, "Resend e-mail")
        verify(timer.running)
        compare(timer.timer_counter, 8)
        timer.interval = 10
        tryVerify(function() { return button.enabled }, 5000)
        compare(fakeLog.count("check_email_verified"), 2)
    }

    // A resend that failed starts no countdown: its message shows and the button can be pressed
    // again, which hides the message.
    function test_failed_resend_is_shown_and_can_be_repeated() {
        var win = open("a@b.c")
        var page = H.current(testCase, win)
        var timer = shorten(page, 3)
        var button = H.child(testCase, page, "btnResetPassword")
        var label = H.child(testCase, page, "lblResendError")
        verify(!label.visible)
        tryVerify(function() { return button.enabled }, 5000)
        timer.interval = 60000
        H.click(testCase, win, "btnResetPassword")
        verify(timer.running)
        var text = "<p align=\"center\">Too many attempts, try again later or reset password</p>"
        backend.signalResendEmailError(text)
        verify(!timer.running)
        verify(button.enabled)
        compare(button.text, "Resend e-mail")
        verify(label.visible)
        compare(label.text, text)
        compare(label.textFormat, Text.RichText)
        H.click(testCase, win, "btnResetPassword")
        compare(fakeLog.count("resend_email"), 2)
        verify(!label.visible)
        verify(timer.running)
        verify(!button.enabled)
    }

    function test_verified_stops_the_countdown() {
        var win = open("a@b.c")
        var page = H.current(testCase, win)
        var timer = H.child(testCase, page, "timer")
        backend.signalEMailVerified()
        verify(!timer.running)
        H.settle(testCase, win)
        compare(H.pageNames(testCase, win), ["SplashScreen", "MainPage"])
    }
}
