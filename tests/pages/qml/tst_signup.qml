import QtQuick
import QtQuick.Controls
import QtTest
import "harness.js" as H

TestCase {
    id: testCase
    name: "SignUpPage"
    when: windowShown

    function init() {
        fakeLog.reset()
        H.failOnQmlWarnings(testCase)
    }

    function open() {
        var win = H.openWindow(testCase)
        H.click(testCase, win, "signupLabel")
        compare(H.pageName(H.current(testCase, win)), "SignUpPage")
        return win
    }
    function el(win, name) { return H.child(testCase, H.current(testCase, win), name) }

    function test_start() {
        var win = open()
        var p = H.current(testCase, win)
        compare(p.state, "disabled")
        verify(!el(win, "btnSignUp").enabled)
        verify(!el(win, "btnSignUpGoogle").enabled)
        compare(el(win, "btnSignUpGoogle").icon.color, "#8c8c8c")
        verify(!el(win, "lblSignUpError").visible)
        verify(el(win, "lblSignUpWith").visible)
        compare(el(win, "textUsername").text, "")
        compare(el(win, "textConfirmPassword").placeholderText, "Confirm password")
        compare(el(win, "lblVersion").text, "0.4.0")
        verify(el(win, "contextLabel").text.indexOf("I agree to the ") >= 0)
        verify(el(win, "contextLabel").text.indexOf("Terms and Conditions</span></a> and</p>") >= 0)
    }

    // Which buttons can be used, by agreement box and fields.
    function test_enablement_data() {
        return [
            { tag: "not ticked, empty", agree: false, fields: ["", "", ""], state: "disabled", signUp: false, google: false },
            { tag: "not ticked, filled", agree: false, fields: ["a@b.c", "pw", "pw"], state: "disabled", signUp: false, google: false },
            { tag: "ticked, empty", agree: true, fields: ["", "", ""], state: "enabled_half", signUp: false, google: true },
            { tag: "ticked, two of three", agree: true, fields: ["a@b.c", "pw", ""], state: "enabled_half", signUp: false, google: true },
            { tag: "ticked, e-mail missing", agree: true, fields: ["", "pw", "pw"], state: "enabled_half", signUp: false, google: true },
            { tag: "ticked, all three", agree: true, fields: ["a@b.c", "pw", "pw"], state: "enabled", signUp: true, google: true },
        ]
    }

    function test_enablement(data) {
        var win = open()
        if (data.agree)
            H.click(testCase, win, "cbSignUpAgree")
        var names = ["textUsername", "textPassword", "textConfirmPassword"]
        for (var i = 0; i < 3; ++i)
            if (data.fields[i] !== "")
                H.type(testCase, el(win, names[i]), data.fields[i])
        compare(H.current(testCase, win).state, data.state)
        compare(el(win, "btnSignUp").enabled, data.signUp)
        compare(el(win, "btnSignUpGoogle").enabled, data.google)
        compare(el(win, "btnSignUpGoogle").icon.color, data.google ? "#00000000" : "#8c8c8c")
        // A message never changes which buttons can be used.
        backend.signalSignUpError("<p align=\"center\">no</p>")
        H.type(testCase, el(win, "textUsername"), "x")
        backend.signalSocialSignUpError("<p align=\"center\">no</p>")
        var filled = data.fields[1] !== "" && data.fields[2] !== ""
        compare(el(win, "btnSignUp").enabled, data.agree && filled)
        compare(el(win, "btnSignUpGoogle").enabled, data.google)
    }

    function test_sign_up_button() {
        var win = open()
        H.click(testCase, win, "cbSignUpAgree")
        H.type(testCase, el(win, "textUsername"), "a@b.c")
        H.type(testCase, el(win, "textPassword"), "pw1")
        H.type(testCase, el(win, "textConfirmPassword"), "pw2")
        fakeLog.clear()
        H.click(testCase, win, "btnSignUp")
        compare(fakeLog.names(), ["set first_login", "check_sign_up"])
        compare(fakeLog.lastArgs("check_sign_up"), ["a@b.c", "pw1", "pw2"])
        H.click(testCase, win, "btnSignUpGoogle")
        compare(fakeLog.names().slice(-2), ["set first_login", "check_sign_up_google"])
    }

    function test_message_states_data() {
        return [
            { tag: "e-mail sign-up error", signal: "signalSignUpError", state: "error", fields: "error" },
            { tag: "Google sign-up error", signal: "signalSocialSignUpError", state: "error_social", fields: "success" },
        ]
    }

    function test_message_states(data) {
        var win = open()
        var text = "<p align=\"center\">Passwords do not match</p>"
        backend[data.signal](text)
        var group = H.child(testCase, H.current(testCase, win), "signUpMessage")
        compare(group.state, data.state)
        verify(el(win, "lblSignUpError").visible)
        verify(!el(win, "lblSignUpWith").visible)
        compare(el(win, "lblSignUpError").text, text)
        var fields = ["textUsername", "textPassword", "textConfirmPassword"]
        for (var i = 0; i < 3; ++i)
            compare(el(win, fields[i]).state, data.fields)
        H.type(testCase, el(win, "textConfirmPassword"), "z")
        compare(group.state, "success")
        verify(!el(win, "lblSignUpError").visible)
        for (i = 0; i < 3; ++i)
            compare(el(win, fields[i]).state, "success")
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
        var win = open()
        var googleY = el(win, "btnSignUpGoogle").y
        var label = el(win, "lblSignUpError")
        var text = H.messageOfLines(label, data.lines)
        var signals = ["signalSignUpError", "signalSocialSignUpError"]
        for (var i = 0; i < signals.length; ++i) {
            backend[signals[i]]("<p align=\"center\">" + text + "</p>")
            verify(label.visible)
            compare(el(win, "btnSignUpGoogle").y, googleY, signals[i])
            verify(label.implicitHeight <= el(win, "messagePlace").height, "the message fits its place")
        }
    }

    function test_verification_page_gets_the_typed_address() {
        var win = open()
        H.type(testCase, el(win, "textUsername"), "new@example.org")
        H.emitAndSettle(testCase, win, "signalSignUp")
        var verifyPage = H.current(testCase, win)
        compare(H.pageName(verifyPage), "VerifyEmailPage")
        compare(verifyPage.username, "new@example.org")
    }

    function test_links_open_the_web_site_data() {
        return [
            { tag: "terms", label: "contextLabel", path: "/offer" },
            { tag: "privacy", label: "lblSignUpPrivacyPolicy", path: "/privacy" },
        ]
    }

    function test_links_open_the_web_site(data) {
        var win = open()
        var label = el(win, data.label)
        var link = label.text.match(/href="([^"]*)"/)[1]
        compare(link, win.webSiteAddress + data.path)
        label.linkActivated(link)
        compare(fakeLog.openedUrls(), [win.webSiteAddress + data.path])
    }
}
