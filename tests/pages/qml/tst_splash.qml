import QtQuick
import QtQuick.Controls
import QtTest
import "harness.js" as H

TestCase {
    id: testCase
    name: "SignInPage"
    when: windowShown

    function init() {
        fakeLog.reset()
        H.failOnQmlWarnings(testCase)
    }

    function page(win) { return H.stackOf(testCase, win).get(0) }
    function el(win, name) { return H.child(testCase, page(win), name) }

    function test_start() {
        var win = H.openWindow(testCase)
        var p = page(win)
        compare(p.state, "success")
        compare(el(win, "textUsername").text, "")
        compare(el(win, "textPassword").text, "")
        compare(el(win, "textPassword").echoMode, TextInput.Password)
        compare(el(win, "textUsername").placeholderText, "E-mail")
        compare(el(win, "textPassword").placeholderText, "Password")
        verify(!el(win, "cbSavePassword").enabled)
        verify(!el(win, "loginErrorLabel").visible)
        verify(el(win, "loginWithLabel").visible)
        compare(el(win, "btnLoginGoogle").text, " Log in with Google")
        compare(el(win, "lblVersion").text, "0.4.0")
        compare(fakeLog.count("load"), 0)
        compare(fakeLog.count("check_login"), 0)
    }

    // The keep-me-logged-in box is disabled only while both fields are empty.
    function test_save_password_rule_data() {
        return [
            { tag: "both empty", user: "", password: "", enabled: false },
            { tag: "e-mail only", user: "a@b.c", password: "", enabled: true },
            { tag: "password only", user: "", password: "pw", enabled: true },
            { tag: "both filled", user: "a@b.c", password: "pw", enabled: true },
        ]
    }

    function test_save_password_rule(data) {
        var win = H.openWindow(testCase)
        el(win, "textUsername").text = "x"
        el(win, "textPassword").text = "y"
        el(win, "textUsername").text = data.user
        el(win, "textPassword").text = data.password
        compare(el(win, "cbSavePassword").enabled, data.enabled)
        // The rule leaves the page's message state alone.
        backend.signalLoginError("<p align=\"center\">bad</p>")
        el(win, "textUsername").text = ""
        el(win, "textPassword").text = ""
        compare(page(win).state, "error")
        verify(el(win, "loginErrorLabel").visible)
        verify(!el(win, "cbSavePassword").enabled)
    }

    function test_keep_logged_in_box_writes_the_flag() {
        fakeLog.setStoredFlags(true, false)
        var win = H.openWindow(testCase)
        var box = el(win, "cbSavePassword")
        verify(box.checked)
        el(win, "textUsername").text = "a"
        H.clickItem(testCase, box)
        verify(!box.checked)
        compare(fakeLog.lastArgs("set save_password"), [false])
        compare(backend.save_password, false)
    }

    function test_automatic_sign_in_once() {
        fakeLog.setStoredFlags(true, false)
        fakeLog.setStoredCredentials("user@example.org", "secret")
        var win = H.openWindow(testCase)
        compare(el(win, "textUsername").text, "user@example.org")
        compare(el(win, "textPassword").text, "secret")
        verify(el(win, "cbSavePassword").enabled)
        verify(el(win, "cbSavePassword").checked)
        compare(fakeLog.count("check_login"), 1)
        compare(fakeLog.lastArgs("check_login"), ["user@example.org", "secret"])
        var names = fakeLog.names()
        verify(names.indexOf("set first_login") < names.indexOf("check_login"))
        compare(backend.first_login, false)

        // Signed in, signed out: the page fills the fields again but never signs in again.
        H.toMainPage(testCase, win)
        H.click(testCase, win, "btnLogout")
        compare(H.pageNames(testCase, win), ["SplashScreen"])
        compare(fakeLog.count("load"), 2)
        compare(fakeLog.count("check_login"), 1)
        compare(el(win, "textUsername").text, "user@example.org")
    }

    // The sign-in answers inside the activation that started it; the stack still ends right.
    function test_automatic_sign_in_reaches_the_main_page() {
        fakeLog.setStoredFlags(true, false)
        fakeLog.setStoredCredentials("user@example.org", "secret")
        fakeLog.setSignInSucceeds(true)
        var win = H.openWindow(testCase)
        tryCompare(H.stackOf(testCase, win), "depth", 2, 5000)
        H.settle(testCase, win)
        compare(H.pageNames(testCase, win), ["SplashScreen", "MainPage"])
        compare(win.title, "user@example.org")
        compare(fakeLog.count("check_login"), 1)
        compare(fakeLog.lastArgs("save"), ["user@example.org", "secret"])
    }

    function test_no_automatic_sign_in_after_a_button_data() {
        return [
            { tag: "Log in pressed", button: "btnLogin" },
            { tag: "Google pressed", button: "btnLoginGoogle" },
        ]
    }

    // Any sign-in call of the run clears first_login, so a later activation does not sign in.
    function test_no_automatic_sign_in_after_a_button(data) {
        fakeLog.setStoredFlags(true, false)
        var win = H.openWindow(testCase)
        H.click(testCase, win, data.button)
        compare(backend.first_login, false)
        H.click(testCase, win, "signupLabel")
        fakeLog.setStoredCredentials("user@example.org", "secret")
        H.click(testCase, win, "btnSignUpBack")
        compare(el(win, "textUsername").text, "user@example.org")
        compare(fakeLog.count("check_login"), data.button === "btnLogin" ? 1 : 0)
    }

    function test_activation_fill_data() {
        return [
            { tag: "flag off keeps the fields", flag: false, stored: ["u@x", "pw"], fails: false, user: "typed", loads: 0 },
            { tag: "flag on, nothing stored, empties the fields", flag: true, stored: ["", ""], fails: false, user: "", loads: 1 },
            { tag: "flag on, name without password", flag: true, stored: ["u@x", ""], fails: false, user: "", loads: 1 },
            { tag: "store fails, fields kept", flag: true, stored: ["u@x", "pw"], fails: true, user: "typed", loads: 1 },
        ]
    }

    function test_activation_fill(data) {
        var win = H.openWindow(testCase)
        backend.first_login = false
        el(win, "textUsername").text = "typed"
        H.click(testCase, win, "forgotPassLabel")
        fakeLog.setStoredFlags(data.flag, false)
        fakeLog.setStoredCredentials(data.stored[0], data.stored[1])
        fakeLog.setCredentialsFail(data.fails)
        fakeLog.clear()
        H.click(testCase, win, "btnResetBack")
        compare(win.title, "QuorvelAI")
        compare(fakeLog.count("load"), data.loads)
        compare(el(win, "textUsername").text, data.user)
        compare(fakeLog.count("check_login"), 0)
    }

    function test_deactivation_stores_or_forgets_data() {
        return [
            { tag: "keep on, Sign up", flag: true, link: "signupLabel", call: "save", args: ["a@b.c", "pw"] },
            { tag: "keep on, Forgot", flag: true, link: "forgotPassLabel", call: "save", args: ["a@b.c", "pw"] },
            { tag: "keep off, Sign up", flag: false, link: "signupLabel", call: "remove", args: ["a@b.c"] },
            { tag: "keep off, signalLogin", flag: false, link: "", call: "remove", args: ["a@b.c"] },
        ]
    }

    function test_deactivation_stores_or_forgets(data) {
        fakeLog.setStoredFlags(data.flag, false)
        var win = H.openWindow(testCase)
        el(win, "textUsername").text = "a@b.c"
        el(win, "textPassword").text = "pw"
        fakeLog.clear()
        if (data.link === "")
            H.emitAndSettle(testCase, win, "signalLogin")
        else
            H.click(testCase, win, data.link)
        compare(fakeLog.count(data.call), 1)
        compare(fakeLog.lastArgs(data.call), data.args)
        compare(fakeLog.count(data.call === "save" ? "remove" : "save"), 0)
        compare(el(win, "textUsername").text, "a@b.c")
    }

    function test_log_in_button_data() {
        return [
            { tag: "typed texts as they stand", user: " a@b.c ", password: "p w" },
            { tag: "empty fields still call", user: "", password: "" },
        ]
    }

    function test_log_in_button(data) {
        var win = H.openWindow(testCase)
        if (data.user !== "")
            H.type(testCase, el(win, "textUsername"), data.user)
        if (data.password !== "")
            H.type(testCase, el(win, "textPassword"), data.password)
        fakeLog.clear()
        H.click(testCase, win, "btnLogin")
        compare(fakeLog.names(), ["set first_login", "check_login"])
        compare(fakeLog.lastArgs("check_login"), [data.user, data.password])
    }

    function test_return_does_not_sign_in() {
        var win = H.openWindow(testCase)
        H.type(testCase, el(win, "textUsername"), "a@b.c")
        H.press(testCase, el(win, "textUsername"), Qt.Key_Return)
        H.type(testCase, el(win, "textPassword"), "pw")
        H.press(testCase, el(win, "textPassword"), Qt.Key_Enter)
        compare(el(win, "textUsername").text, "a@b.c")
        compare(fakeLog.count("check_login"), 0)
    }

    function test_google_button() {
        var win = H.openWindow(testCase)
        H.click(testCase, win, "btnLoginGoogle")
        compare(fakeLog.names().slice(-2), ["set first_login", "check_login_google"])
        H.click(testCase, win, "btnLoginGoogle")
        compare(fakeLog.count("check_login_google"), 2)
    }

    function test_message_states_data() {
        return [
            { tag: "sign-in error", signal: "signalLoginError", state: "error", fields: "error" },
            { tag: "Google error", signal: "signalSocialLoginError", state: "error_social", fields: "success" },
            { tag: "start settings error", signal: "signalInitClientError", state: "error_server", fields: "" },
        ]
    }

    function test_message_states(data) {
        var win = H.openWindow(testCase)
        var text = "<p align=\"center\">Something &amp; went wrong</p>"
        backend[data.signal](text)
        compare(page(win).state, data.state)
        verify(el(win, "loginErrorLabel").visible)
        verify(!el(win, "loginWithLabel").visible)
        compare(el(win, "loginErrorLabel").text, text)
        compare(el(win, "loginErrorLabel").textFormat, Text.RichText)
        compare(el(win, "textUsername").state, data.fields)
        compare(el(win, "textPassword").state, data.fields)
        // The Google button keeps its place.
        var googleY = el(win, "btnLoginGoogle").y
        H.type(testCase, el(win, "textPassword"), "x")
        compare(page(win).state, "success")
        verify(!el(win, "loginErrorLabel").visible)
        verify(el(win, "loginWithLabel").visible)
        compare(el(win, "textUsername").state, "success")
        compare(el(win, "btnLoginGoogle").y, googleY)
    }

    // However long the message, the Google button stays where it is without one, and the whole
    // message is shown.
    function test_message_length_keeps_the_google_button_data() {
        return [
            { tag: "one line", lines: 1 },
            { tag: "two lines", lines: 2 },
            { tag: "three lines", lines: 3 },
        ]
    }

    function test_message_length_keeps_the_google_button(data) {
        var win = H.openWindow(testCase)
        var googleY = el(win, "btnLoginGoogle").y
        var label = el(win, "loginErrorLabel")
        var text = H.messageOfLines(label, data.lines)
        var signals = ["signalLoginError", "signalSocialLoginError", "signalInitClientError"]
        for (var i = 0; i < signals.length; ++i) {
            backend[signals[i]]("<p align=\"center\">" + text + "</p>")
            verify(label.visible)
            compare(el(win, "btnLoginGoogle").y, googleY, signals[i])
            verify(label.implicitHeight <= el(win, "messagePlace").height, "the message fits its place")
        }
    }

    function test_messages_reach_a_covered_page() {
        var win = H.openWindow(testCase)
        H.toSettingsPage(testCase, win)
        H.click(testCase, win, "lblDeleteAccount")
        backend.signalSocialLoginError("<p align=\"center\">Your account has been deleted</p>")
        H.emitAndSettle(testCase, win, "signalDeleteAccount")
        compare(H.pageNames(testCase, win), ["SplashScreen"])
        verify(el(win, "loginErrorLabel").visible)
        compare(el(win, "loginErrorLabel").text, "<p align=\"center\">Your account has been deleted</p>")
    }

    function test_sign_in_sets_the_title() {
        var win = H.openWindow(testCase)
        backend.username = "someone@example.org"
        H.emitAndSettle(testCase, win, "signalLogin")
        compare(win.title, "someone@example.org")
    }
}
