import QtQuick
import QtQuick.Controls
import QtTest
import "harness.js" as H

TestCase {
    id: testCase
    name: "ResetAndDeletePages"
    when: windowShown

    function init() {
        fakeLog.reset()
        H.failOnQmlWarnings(testCase)
    }

    function el(win, name) { return H.child(testCase, H.current(testCase, win), name) }

    function openReset() {
        var win = H.openWindow(testCase)
        H.click(testCase, win, "forgotPassLabel")
        compare(H.pageName(H.current(testCase, win)), "ResetPage")
        return win
    }

    function test_reset_start() {
        var win = openReset()
        compare(H.current(testCase, win).state, "success")
        compare(el(win, "textResetPasswordEmail").placeholderText, "  E-mail")
        compare(el(win, "lblHelp1").text, "<p align=\"center\">Enter your user account's verified e-mail </p>")
        verify(!el(win, "lblResetPasswordError").visible)
    }

    function test_reset_request_data() {
        return [
            { tag: "typed address", text: "a@b.c" },
            { tag: "empty field", text: "" },
        ]
    }

    function test_reset_request(data) {
        var win = openReset()
        if (data.text !== "")
            H.type(testCase, el(win, "textResetPasswordEmail"), data.text)
        H.click(testCase, win, "btnResetPassword")
        compare(fakeLog.count("reset_password"), 1)
        compare(fakeLog.lastArgs("reset_password"), [data.text])
    }

    function test_reset_error_and_edit() {
        var win = openReset()
        H.type(testCase, el(win, "textResetPasswordEmail"), "nobody@b.c")
        var text = "<p align=\"center\">There is no user record</p>"
        backend.signalResetPasswordError(text)
        backend.signalResetPassword(false)
        H.settle(testCase, win)
        compare(H.pageNames(testCase, win), ["SplashScreen", "ResetPage"])
        compare(H.current(testCase, win).state, "error")
        compare(el(win, "textResetPasswordEmail").state, "error")
        compare(el(win, "textResetPasswordEmail").text, "nobody@b.c")
        verify(el(win, "lblResetPasswordError").visible)
        compare(el(win, "lblResetPasswordError").text, text)
        H.type(testCase, el(win, "textResetPasswordEmail"), "x")
        compare(H.current(testCase, win).state, "success")
        verify(!el(win, "lblResetPasswordError").visible)
    }

    function test_reset_accepted_empties_the_field() {
        var win = openReset()
        H.type(testCase, el(win, "textResetPasswordEmail"), "a@b.c")
        H.emitAndSettle(testCase, win, "signalResetPassword", [true])
        compare(H.pageName(H.current(testCase, win)), "ResetDonePage")
        compare(el(win, "lblHelp1").text, "<p align=\"center\">Check your e-mail for a link to reset your password.</p>")
        compare(el(win, "lblHelp2").text, "<p align=\"center\">If it doesn't appear in a few minutes,</p>")
        compare(el(win, "lblHelp3").text, "<p align=\"center\">check spam folder.</p>")
        compare(el(win, "btnReturnToLogin").text, "Return to log in")
        H.click(testCase, win, "btnResetDoneBack")
        compare(el(win, "textResetPasswordEmail").text, "")
    }

    function openDelete() {
        var win = H.openWindow(testCase)
        H.toSettingsPage(testCase, win)
        H.click(testCase, win, "lblDeleteAccount")
        compare(H.pageName(H.current(testCase, win)), "DeletePage")
        return win
    }

    function test_delete_page() {
        var win = openDelete()
        compare(el(win, "lblDeleteQuestion").text, "Do you want to delete your account?")
        compare(el(win, "btnDeleteYes").text, "        Yes        ")
        compare(el(win, "btnDeleteNo").text, "         No         ")
        compare(el(win, "grbDeleteAccount").height, 150)
        H.click(testCase, win, "btnDeleteYes")
        compare(fakeLog.count("delete_user"), 1)
        // A failed deletion leaves the page as it is.
        compare(H.pageName(H.current(testCase, win)), "DeletePage")
        H.emitAndSettle(testCase, win, "signalDeleteAccount")
        compare(H.pageNames(testCase, win), ["SplashScreen"])
    }

    // A refused deletion is told on the deletion page itself; "Yes" again hides the message.
    function test_failed_deletion_is_shown_on_the_page() {
        var win = openDelete()
        var label = el(win, "lblDeleteError")
        verify(!label.visible)
        H.click(testCase, win, "btnDeleteYes")
        var text = "<p align=\"center\">Too many attempts, try again later or reset password</p>"
        backend.signalDeleteAccountError(text)
        compare(H.pageName(H.current(testCase, win)), "DeletePage")
        verify(label.visible)
        compare(label.text, text)
        compare(label.textFormat, Text.RichText)
        verify(label.y >= el(win, "grbDeleteAccount").y + el(win, "grbDeleteAccount").height)
        H.click(testCase, win, "btnDeleteYes")
        compare(fakeLog.count("delete_user"), 2)
        verify(!label.visible)
    }
}
