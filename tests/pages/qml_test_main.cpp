// Qt Quick Test runner for the pages: the real page documents from the source tree, the
// fakes as the three context properties, links caught before they reach a browser.
#include <QDesktopServices>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>
#include <QtQuickTest>

#include "fake_backend.h"

using quorvel::pages_test::FakeLog;

// Keys for the page window: TestCase's own key functions reach only the test's window.
class Keys : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE void type(QObject* window, const QString& text) {
    auto* w = qobject_cast<QWindow*>(window);
    if (!w) return;
    for (QChar c : text) QTest::keyClick(w, c.toLatin1());
  }
  Q_INVOKABLE void press(QObject* window, int key) {
    if (auto* w = qobject_cast<QWindow*>(window)) QTest::keyClick(w, Qt::Key(key));
  }
};

class Setup : public QObject {
  Q_OBJECT
 public:
  Setup() { qputenv("QT_QUICK_CONTROLS_STYLE", "Material"); }

 public slots:
  void applicationAvailable() {
    _log = new FakeLog(qApp);
    QDesktopServices::setUrlHandler("https", _log, "openUrl");
    QDesktopServices::setUrlHandler("http", _log, "openUrl");
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    auto* context = engine->rootContext();
    context->setContextProperty("backend", _log->backend());
    context->setContextProperty("user_credentials", _log->credentials());
    context->setContextProperty("StatsModel", _log->stats());
    context->setContextProperty("fakeLog", _log);
    context->setContextProperty("keys", new Keys(engine));
    context->setContextProperty(
        "pagesDir", QUrl::fromLocalFile(QStringLiteral(QUORVEL_SOURCE_DIR "/src/shell/resources/qml/")));
  }
  void cleanupTestCase() {
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("http");
  }

 private:
  FakeLog* _log = nullptr;
};

QUICK_TEST_MAIN_WITH_SETUP(pages, Setup)

#include "qml_test_main.moc"
