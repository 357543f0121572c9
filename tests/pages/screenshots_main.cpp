// Drives the real pages, against the fake backend, through the states a user meets and saves
// a picture of each window. Run under a real X server (tools/screenshots.sh uses Xvfb): the
// offscreen platform draws Material without its shader effects.
//   pages_screenshots --images DIR --out DIR
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlAbstractUrlInterceptor>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>

#include "fake_backend.h"

using quorvel::pages_test::FakeBackend;
using quorvel::pages_test::FakeLog;

namespace {

// The pages ask for qrc:/images/...; here they come from a folder of the same files.
class ImageFolder : public QQmlAbstractUrlInterceptor {
 public:
  explicit ImageFolder(QString dir) : _dir(std::move(dir)) {}
  // Whatever lies outside qrc:/images/ goes back unchanged, so the page documents and the Qt
  // modules still load. mid(8) cuts the "/images/" prefix: "/images/logo.png" becomes "logo.png"
  // inside the folder.
  QUrl intercept(const QUrl& url, DataType) override {
    if (url.scheme() != "qrc" || !url.path().startsWith("/images/")) return url;
    QString file = _dir + "/" + url.path().mid(8);
    // A missing PNG falls back to an SVG with the same stem, logo.png to logo.svg. The SVG is not
    // looked for here, so the URL may still name a file that does not exist.
    if (!QFileInfo::exists(file) && file.endsWith(".png"))
      file.replace(file.size() - 4, 4, ".svg");  // the logo as drawn, before it is rendered
    return QUrl::fromLocalFile(file);
  }

 private:
  QString _dir;
};

// Spins the event loop instead of sleeping, so animations, timers and painting go on while the
// script waits.
void pause(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Errors are printed and counted rather than ending the run, so one missing element does not cost
// the later pictures; main turns the count into the exit status.
struct Driver {
  QQuickWindow* window;
  QObject* stack;
  FakeLog* log;
  QString out;
  int failures = 0;

  // Evaluates code in the window's own QML context, where ids such as mystackview and sign_up_page
  // resolve. A failed script is counted.
  QVariant js(const QString& code) {
    QQmlExpression e(qmlContext(window), window, code);
    QVariant v = e.evaluate();
    if (e.hasError()) {
      std::fprintf(stderr, "script error: %s\n", qPrintable(e.error().toString()));
      ++failures;
    }
    return v;
  }
  // Read afresh on each call because pushes and pops change it. Searching under the shown page
  // also keeps names apart: textUsername is used on both the sign-in and the sign-up page.
  QObject* current() { return stack->property("currentItem").value<QObject*>(); }
  QObject* item(const char* name) {
    QObject* o = current()->findChild<QObject*>(name);
    if (!o) {
      std::fprintf(stderr, "no element %s\n", name);
      ++failures;
    }
    return o;
  }
  void set(const char* name, const char* property, const QVariant& value) {
    if (QObject* o = item(name)) o->setProperty(property, value);
  }
  // Waits for the stack's transition, 5 s at most so that a stuck one cannot hang the run, then
  // 400 ms more for whatever is still animating on the page.
  void settle() {
    QElapsedTimer t;
    t.start();
    while (stack->property("busy").toBool() && t.elapsed() < 5000) pause(20);
    pause(400);
  }
  // Settles first, so callers may shoot straight after a push or a signal. A null grab and a
  // failed save count alike as one failure.
  void shoot(QQuickWindow* w, const QString& name) {
    settle();
    const QImage image = w->grabWindow();
    const QString file = out + "/" + name + ".png";
    if (image.isNull() || !image.save(file)) {
      std::fprintf(stderr, "could not save %s\n", qPrintable(file));
      ++failures;
    } else {
      std::printf("%s\n", qPrintable(file));
    }
  }
  void shoot(const QString& name) { shoot(window, name); }
  // Toggles a checkable button the way a click does, so that its handler runs.
  void toggle(const char* name) {
    if (QObject* o = item(name)) {
      // Assigning checked from code changes the state but does not emit toggled, which Qt Quick
      // Controls keeps for user interaction; hence the explicit invocation next.
      o->setProperty("checked", !o->property("checked").toBool());
      QMetaObject::invokeMethod(o, "toggled");
    }
  }
};

QString centred(const QString& text) { return "<p align=\"center\">" + text + "</p>"; }

}  // namespace

int main(int argc, char** argv) {
  // Must be set before the first Controls import, since the style is chosen then and cannot be
  // changed afterwards.
  qputenv("QT_QUICK_CONTROLS_STYLE", "Material");
  QGuiApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addOption({"images", "Folder with the pages' images.", "dir"});
  parser.addOption({"out", "Folder for the pictures.", "dir"});
  parser.process(app);
  const QString out = parser.value("out");
  QDir().mkpath(out);

  // Declared before the engine and so destroyed after it: the pages hold context properties that
  // point into this object until the engine is gone.
  FakeLog log;
  FakeBackend* backend = log.backend();
  log.setVersion("0.4.0");
  log.setDeviceLists({"* Built-in microphone", "  USB headset"},
                     {"* Speakers", "  QuorvelAudioDevice"});
  const QVariantList english{
      QVariantMap{{"label", "Anna"}, {"key", "anna"}, {"gender", "female"}},
      QVariantMap{{"label", "Bob"}, {"key", "bob"}, {"gender", "male"}}};
  const QVariantList multi{QVariantMap{{"label", "Chris"}, {"key", "chris"}, {"gender", "male"}}};
  log.setVoices({{"english", english}, {"multi_language", multi}});
  // The chosen values match entries of the lists above, down to the two-character prefix of the
  // device names. They are set before the load, so the first evaluation of the bindings sees them.
  backend->set_language("english");
  backend->set_voice("anna");
  backend->set_device_name_in("* Built-in microphone");
  backend->set_device_name_out("  QuorvelAudioDevice");
  backend->set_username("user@example.org");
  log.setStoredFlags(false, true);
  log.setVolume(0.7);

  QQmlApplicationEngine engine;
  ImageFolder images(parser.value("images"));
  engine.addUrlInterceptor(&images);
  auto* context = engine.rootContext();
  // The names must exist before the load, or bindings that use them would fail with reference
  // errors.
  context->setContextProperty("backend", backend);
  context->setContextProperty("user_credentials", log.credentials());
  context->setContextProperty("StatsModel", log.stats());
  engine.load(QUrl::fromLocalFile(QStringLiteral(QUORVEL_SOURCE_DIR "/src/shell/resources/qml/Stackview.qml")));
  // A document that fails to load leaves no root object; there is nothing to draw, so the run ends
  // here.
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  Driver d{window, window->findChild<QObject*>("mystackview"), &log, out};
  pause(800);

  // Sign-in page, empty and with a refused sign-in.
  d.shoot("sign-in");
  d.set("textUsername", "text", "user@example.org");
  d.set("textPassword", "text", "password");
  // Backend signals are emitted by hand throughout, playing the server's answer without any
  // network.
  emit backend->signalLoginError(centred("The password is invalid or the user does not have a password."));
  d.shoot("sign-in-error");

  // Sign-up, then the verification countdown.
  d.js("mystackview.push(sign_up_page)");
  d.settle();
  d.set("textUsername", "text", "new.user@example.org");
  d.set("textPassword", "text", "secret-1");
  d.set("textConfirmPassword", "text", "secret-1");
  d.set("cbSignUpAgree", "checked", true);
  d.shoot("sign-up");
  emit backend->signalSignUp();
  // The page change has to finish before the timer is looked up, because item() searches the
  // current page only.
  d.settle();
  if (QObject* timer = d.item("timer")) {
    // Stopped first, so that the countdown cannot move between here and the picture. Firing
    // triggered once by hand then runs the handler on the fixed value.
    timer->setProperty("running", false);
    timer->setProperty("timer_counter", 250);
    QMetaObject::invokeMethod(timer, "triggered");
  }
  d.shoot("verification");

  // Password reset and its confirmation.
  d.js("mystackview.pop(null)");
  d.settle();
  // Popping to null unwinds the stack to its first item, so each series starts from the same page,
  // whatever the one before it pushed.
  d.js("mystackview.push(reset_page)");
  d.settle();
  d.set("textResetPasswordEmail", "text", "user@example.org");
  d.shoot("reset");
  emit backend->signalResetPassword(true);
  d.shoot("reset-done");

  // The main page: ready, loading, listening with the statistics window, an error.
  d.js("mystackview.pop(null)");
  d.settle();
  emit backend->signalLogin();
  d.settle();
  d.shoot("main-ready");
  d.toggle("btnMain");
  d.shoot("main-loading");
  emit backend->signalConnected();
  // Fixed figures, not derived from one another: 3 lost of 1500 packets would be 0.2 percent, not
  // 1.6.
  const QVariantMap stats{
      {"outbound-rtp", QVariantMap{{"packetsSent", 1532}, {"nackCount", 0}}},
      {"inbound-rtp", QVariantMap{{"packetsReceived", 1497}, {"packetsLost", 3}, {"nackCount", 2}}},
      {"remote-outbound-rtp", QVariantMap{{"packetsSent", 1502}}},
      {"remote-inbound-rtp", QVariantMap{{"packetsReceived", 1529}, {"packetsLost", 1}}},
      {"delay", 0.42},
      {"packets-lost-percent", 1.6}};
  log.setStats(stats);
  emit backend->signalStatsReceived(stats);
  d.shoot("main-listening");
  QObject* statsWindow = d.item("statsWindow");
  // The statistics are a window of their own, which a grab of the main window would not contain.
  auto* statsQuick = qobject_cast<QQuickWindow*>(statsWindow);
  if (statsQuick) {
    statsQuick->setVisible(true);
    // settle() watches only the main window's stack, so the new window gets its own time to appear
    // and draw.
    pause(600);
    d.shoot(statsQuick, "statistics");
    statsQuick->setVisible(false);
  }
  emit backend->signalClientError(centred("Service or network problem. Try again later"));
  d.shoot("main-error");

  // Settings with a device test running, then the account deletion.
  d.js("mystackview.push(second_page)");
  d.settle();
  d.toggle("btnSettingsTest");
  emit backend->signalInputVoiceLevelChanged(63);
  d.shoot("settings-test");
  // Switches the device test off again before the next page covers this one.
  d.toggle("btnSettingsTest");
  d.js("mystackview.push(delete_page)");
  d.shoot("delete");

  return d.failures == 0 ? 0 : 1;
}
