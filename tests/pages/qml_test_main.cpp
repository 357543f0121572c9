// Qt Quick Test runner for the pages: the real page documents from the source tree, the
// fakes as the three context properties, links caught before they reach a browser.
#include <QDesktopServices>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include "fake_backend.h"

using quorvel::pages_test::FakeLog;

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
