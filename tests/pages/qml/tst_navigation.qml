import QtQuick
import QtQuick.Controls
import QtTest
import "harness.js" as H

TestCase {
    id: testCase
    name: "Navigation"
    when: windowShown

    function init() {
        fakeLog.reset()
        H.failOnQmlWarnings(testCase)
    }

    function run(win, steps) {
        for (var i = 0; i < steps.length; ++i) {
            var s = steps[i]
            if (s.click !== undefined)
                H.click(testCase, win, s.click)
            else if (s.emit !== undefined)
                H.emitAndSettle(testCase, win, s.emit, s.args)
        }
    }

    readonly property var toSignUp: [{ click: "signupLabel" }]
    readonly property var toVerify: [{ click: "signupLabel" }, { emit: "signalSignUp" }]
    readonly property var toReset: [{ click: "forgotPassLabel" }]
    readonly property var toResetDone: [{ click: "forgotPassLabel" }, { emit: "signalResetPassword", args: [true] }]
    readonly property var toMain: [{ emit: "signalLogin" }]
    readonly property var toSettings: [{ emit: "signalLogin" }, { click: "btnSettings" }]
    readonly property var toDelete: [{ emit: "signalLogin" }, { click: "btnSettings" }, { click: "lblDeleteAccount" }]

    function test_navigation_data() {
        return [
            { tag: "sign-in, Forgot your password?", path: [], step: { click: "forgotPassLabel" }, stack: ["SplashScreen", "ResetPage"] },
            { tag: "sign-in, Sign up", path: [], step: { click: "signupLabel" }, stack: ["SplashScreen", "SignUpPage"] },
            { tag: "sign-in, signalLogin", path: [], step: { emit: "signalLogin" }, stack: ["SplashScreen", "MainPage"] },
            { tag: "sign-up, Back", path: toSignUp, step: { click: "btnSignUpBack" }, stack: ["SplashScreen"] },
            { tag: "sign-up, Log in", path: toSignUp, step: { click: "signupLabel" }, stack: ["SplashScreen"] },
            { tag: "sign-up, signalSignUp", path: toSignUp, step: { emit: "signalSignUp" }, stack: ["SplashScreen", "SignUpPage", "VerifyEmailPage"] },
            { tag: "sign-up, signalSignUpGoogle", path: toSignUp, step: { emit: "signalSignUpGoogle" }, stack: ["SplashScreen", "MainPage"] },
            { tag: "verification, Back", path: toVerify, step: { click: "btnVerifyEmailBack" }, stack: ["SplashScreen", "SignUpPage"] },
            { tag: "verification, signalEMailVerified", path: toVerify, step: { emit: "signalEMailVerified" }, stack: ["SplashScreen", "MainPage"] },
            { tag: "reset, Back", path: toReset, step: { click: "btnResetBack" }, stack: ["SplashScreen"] },
            { tag: "reset, accepted", path: toReset, step: { emit: "signalResetPassword", args: [true] }, stack: ["SplashScreen", "ResetPage", "ResetDonePage"] },
            { tag: "reset, refused", path: toReset, step: { emit: "signalResetPassword", args: [false] }, stack: ["SplashScreen", "ResetPage"] },
            { tag: "reset done, Back", path: toResetDone, step: { click: "btnResetDoneBack" }, stack: ["SplashScreen", "ResetPage"] },
            { tag: "reset done, Return to log in", path: toResetDone, step: { click: "btnReturnToLogin" }, stack: ["SplashScreen"] },
            { tag: "main, Log out", path: toMain, step: { click: "btnLogout" }, stack: ["SplashScreen"], calls: ["logout"] },
            { tag: "main, settings", path: toMain, step: { click: "btnSettings" }, stack: ["SplashScreen", "MainPage", "SettingsPage"] },
            { tag: "settings, Back", path: toSettings, step: { click: "btnSettingsBack" }, stack: ["SplashScreen", "MainPage"] },
            { tag: "settings, Delete account", path: toSettings, step: { click: "lblDeleteAccount" }, stack: ["SplashScreen", "MainPage", "SettingsPage", "DeletePage"] },
            { tag: "delete, Back", path: toDelete, step: { click: "btnDeleteBack" }, stack: ["SplashScreen", "MainPage", "SettingsPage"] },
            { tag: "delete, No", path: toDelete, step: { click: "btnDeleteNo" }, stack: ["SplashScreen", "MainPage", "SettingsPage"] },
            { tag: "delete, Yes", path: toDelete, step: { click: "btnDeleteYes" }, stack: ["SplashScreen", "MainPage", "SettingsPage", "DeletePage"], calls: ["delete_user"] },
            { tag: "delete, signalDeleteAccount", path: toDelete, step: { emit: "signalDeleteAccount" }, stack: ["SplashScreen"] },
            // A sign-in that finishes while another page is on top still leaves sign-in, main.
            { tag: "signalLogin over sign-up", path: toSignUp, step: { emit: "signalLogin" }, stack: ["SplashScreen", "MainPage"] },
            { tag: "signalLogin over verification", path: toVerify, step: { emit: "signalLogin" }, stack: ["SplashScreen", "MainPage"] },
            { tag: "signalLogin over reset done", path: toResetDone, step: { emit: "signalLogin" }, stack: ["SplashScreen", "MainPage"] },
            { tag: "signalLogin over main", path: toMain, step: { emit: "signalLogin" }, stack: ["SplashScreen", "MainPage"] },
            { tag: "signalLogin over delete", path: toDelete, step: { emit: "signalLogin" }, stack: ["SplashScreen", "MainPage"] },
            // The provider ended the session: whatever page is on top, back to the sign-in page.
            { tag: "signalSessionEnded over main", path: toMain, step: { emit: "signalSessionEnded" }, stack: ["SplashScreen"] },
            { tag: "signalSessionEnded over settings", path: toSettings, step: { emit: "signalSessionEnded" }, stack: ["SplashScreen"] },
            { tag: "signalSessionEnded over delete", path: toDelete, step: { emit: "signalSessionEnded" }, stack: ["SplashScreen"] },
        ]
    }

    function test_navigation(data) {
        var win = H.openWindow(testCase)
        run(win, data.path)
        fakeLog.clear()
        run(win, [data.step])
        compare(H.pageNames(testCase, win), data.stack)
        var calls = data.calls || []
        for (var i = 0; i < calls.length; ++i)
            compare(fakeLog.count(calls[i]), 1, calls[i])
    }

    // Only signalLogin puts the user name into the title; other ways to the main page keep it.
    function test_title_data() {
        return [
            { tag: "e-mail or Google sign-in", path: toMain, title: "user@example.org" },
            { tag: "Google sign-up", path: [{ click: "signupLabel" }, { emit: "signalSignUpGoogle" }], title: "QuorvelAI" },
            { tag: "e-mail verified", path: [{ click: "signupLabel" }, { emit: "signalSignUp" }, { emit: "signalEMailVerified" }], title: "QuorvelAI" },
        ]
    }

    function test_title(data) {
        var win = H.openWindow(testCase)
        backend.username = "user@example.org"
        run(win, data.path)
        compare(H.pageName(H.current(testCase, win)), "MainPage")
        compare(win.title, data.title)
        H.click(testCase, win, "btnLogout")
        compare(win.title, "QuorvelAI")
    }

    function test_popped_page_is_destroyed() {
        var win = H.openWindow(testCase)
        run(win, toVerify)
        var page = H.current(testCase, win)
        var timer = H.child(testCase, page, "timer")
        verify(timer.running)
        var destroyed = false
        page.Component.destruction.connect(function() { destroyed = true })
        H.click(testCase, win, "btnVerifyEmailBack")
        tryVerify(function() { return destroyed }, 5000)
        fakeLog.clear()
        wait(50)
        compare(fakeLog.count("check_email_verified"), 0)
    }
}
