// Shared steps of the page tests: open the real root window, find things, act like a user.

// Any warning fails the test, but for images that a tree without them cannot open.
function failOnQmlWarnings(tc) {
    tc.failOnWarning(/^(?!.*Cannot open: qrc:\/images\/)/)
}

function openWindow(tc) {
    var component = Qt.createComponent(pagesDir + "Stackview.qml")
    if (component.status !== Component.Ready)
        tc.fail(component.errorString())
    var win = tc.createTemporaryObject(component, tc)
    tc.verify(win !== null, "root window created")
    tc.tryVerify(function() { return win.visible && stackOf(tc, win).currentItem !== null }, 5000)
    settle(tc, win)
    return win
}

function stackOf(tc, win) {
    return tc.findChild(win.contentItem, "mystackview")
}

// Waits until no push or pop is running.
function settle(tc, win) {
    var stack = stackOf(tc, win)
    tc.tryVerify(function() {
        return !stack.busy && stack.currentItem !== null && stack.currentItem.width === stack.width
               && stack.width > 0
    }, 5000)
}

// The page's type name, the file name without ".qml".
function pageName(item) {
    var s = String(item)
    var m = s.match(/^([A-Za-z]+?)(_QMLTYPE|_QML|\()/)
    return m ? m[1] : s
}

function pageNames(tc, win) {
    var stack = stackOf(tc, win)
    var out = []
    for (var i = 0; i < stack.depth; ++i)
        out.push(pageName(stack.get(i, StackView.DontLoad)))
    return out
}

function current(tc, win) {
    return stackOf(tc, win).currentItem
}

function child(tc, parent, name) {
    var found = tc.findChild(parent, name)
    tc.verify(found !== null, "found " + name)
    return found
}

// Two clicks in a row never land on the same point, so none is taken for a double click.
var clicks = 0

function clickItem(tc, item) {
    clicks += 1
    tc.mouseClick(item, item.width * (clicks % 2 ? 0.4 : 0.6), item.height / 2)
}

function click(tc, win, name) {
    var item = child(tc, current(tc, win), name)
    tc.verify(item.visible && item.enabled, name + " can be clicked")
    clickItem(tc, item)
    settle(tc, win)
    return item
}

// Types into a field the way a user does, so that its textEdited handler runs.
function type(tc, field, text) {
    field.forceActiveFocus()
    tc.tryVerify(function() { return field.activeFocus }, 2000)
    keys.type(field.Window.window, text)
}

function press(tc, field, key) {
    field.forceActiveFocus()
    keys.press(field.Window.window, key)
}

function emitAndSettle(tc, win, signalName, args) {
    backend[signalName].apply(backend, args || [])
    settle(tc, win)
}

// Signs in and returns with the main page on top.
function toMainPage(tc, win) {
    emitAndSettle(tc, win, "signalLogin")
    tc.compare(pageName(current(tc, win)), "MainPage")
    return current(tc, win)
}

function toSettingsPage(tc, win) {
    var main = toMainPage(tc, win)
    click(tc, win, "btnSettings")
    tc.compare(pageName(current(tc, win)), "SettingsPage")
    return current(tc, win)
}

// A message that the error label shows on exactly n lines, whatever the font of the platform.
function messageOfLines(label, n) {
    label.text = "<p align=\"center\">x</p>"
    var one = label.implicitHeight
    var words = "Click on verification link we just sent to your email and try again".split(" ")
    var text = words[0]
    for (var i = 1; label.implicitHeight < one * (n - 0.5); ++i) {
        text += " " + words[i % words.length]
        label.text = "<p align=\"center\">" + text + "</p>"
    }
    return text
}
