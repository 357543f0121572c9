// The start-up order and exit values, seen from a backend that reports what it finds.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "shell/program_process.h"

using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

const QString probe = QString(QUORVEL_PROBE);
constexpr auto timeout = 30s;

}  // namespace

TEST(Startup, StepsMeetEachOtherInOrderAndTheLoopEndsWhenTheWindowCloses) {
  InstanceKeys keys;
  // An inherited style does not win over the program's.
  ProgramInstance run(probe, keys,
                      {"QUORVEL_TEST_CLOSE_MS=0", "QT_QUICK_CONTROLS_STYLE=Fusion",
                       "QUORVEL_WEBSITE_URL=https://site.test", "QUORVEL_PROFILE_URL=https://profile.test"},
                      {"qrc:/probe/Order.qml"});
  ASSERT_EQ(run.wait_exit(timeout), 0) << run.standard_error().toStdString();
  const QString err = run.standard_error();
  // The backend is made on the GUI application, after the names, style, message handler and
  // window icon (its seven sizes).
  EXPECT_TRUE(err.contains("backend made: app=QGuiApplication style=Material org=QuorvelAI domain=quorvel.example "
                           "name=QuorvelApp handler=ours icon sizes=7\n"))
      << err.toStdString();
  EXPECT_TRUE(err.contains("root window shown: probeWindow\n")) << err.toStdString();
  // The runner's scope is left while the window still exists; the backend goes after the engine.
  EXPECT_TRUE(err.contains("runner closed: windows=1 style=Material\nbackend destroyed: windows=0 runner=closed\n"))
      << err.toStdString();
  // The page saw the three context properties when it loaded; its log went through the handler.
  EXPECT_TRUE(run.standard_output().contains(
      "Debug: page sees backend user_credentials stats_model (qrc:/probe/Order.qml:11, qrc:/probe/Order.qml)\n"))
      << run.standard_output().toStdString();
  // The root window gets the sites the pages link to from the settings.
  EXPECT_TRUE(run.standard_output().contains("Debug: web site https://site.test ("));
  EXPECT_TRUE(run.standard_output().contains("Debug: profile site https://profile.test ("));
}

TEST(Startup, RootPageWithoutRootObjectEndsWithMinusOneBeforeTheLoop) {
  struct Case {
    const char* page;
    const char* error;
  };
  const Case cases[] = {
      {"qrc:/probe/Broken.qml", "qrc:/probe/Broken.qml:3:8: Cannot assign to non-existent property \"noSuchProperty\""},
      {"qrc:/probe/Missing.qml", "qrc:/probe/Missing.qml: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    InstanceKeys keys;
    ProgramInstance run(probe, keys, {"QUORVEL_TEST_CLOSE_MS=0"}, {c.page});
    EXPECT_EQ(run.wait_exit(timeout), 255);  // -1
    const QString err = run.standard_error();
    EXPECT_FALSE(err.contains("root window shown")) << err.toStdString();
    EXPECT_TRUE(err.contains("runner closed: windows=0")) << err.toStdString();
    EXPECT_TRUE(err.contains("backend destroyed: windows=0 runner=closed")) << err.toStdString();
    // The engine's error reached standard output through the program's handler.
    const QString out = run.standard_output();
    EXPECT_TRUE(out.contains(QString("Warning: QQmlApplicationEngine failed to load component")) &&
                out.contains(c.error))
        << out.toStdString();
  }
}

TEST(Startup, AnErrorInsideTheRunnerScopeClosesTheRunnerAndFails) {
  InstanceKeys keys;
  ProgramInstance run(probe, keys, {"QUORVEL_TEST_CLOSE_MS=0", "QUORVEL_PROBE_FAIL=1"});
  EXPECT_EQ(run.wait_exit(timeout), 1);
  const QString err = run.standard_error();
  EXPECT_TRUE(err.contains("runner closed: windows=0")) << err.toStdString();
  EXPECT_TRUE(err.contains("backend destroyed: windows=0 runner=closed")) << err.toStdString();
  EXPECT_TRUE(err.contains("QuorvelApp: quorvel::ValueError: no credentials store")) << err.toStdString();
  EXPECT_FALSE(err.contains("root window shown")) << err.toStdString();
  EXPECT_TRUE(run.standard_output().contains("ERROR - shell.main")) << run.standard_output().toStdString();
}

TEST(Startup, BareLoaderRunsMainQmlFromTheWorkingDirectoryAndNothingElse) {
  InstanceKeys keys;
  QFile page(keys.dir() + "/main.qml");
  ASSERT_TRUE(page.open(QIODevice::WriteOnly));
  page.write("import QtQuick\nItem {\n  Component.onCompleted: console.log(\"bare page loaded\")\n"
             "  Timer { interval: 0; running: true; onTriggered: Qt.quit() }\n}\n");
  page.close();
  ProgramInstance run(probe, keys, {}, {"bare"}, keys.dir());
  EXPECT_EQ(run.wait_exit(timeout), 0);
  const QString err = run.standard_error();
  // Qt's own message output, not the program's handler; no backend, no guard.
  EXPECT_TRUE(err.contains("bare page loaded")) << err.toStdString();
  EXPECT_FALSE(run.standard_output().contains("Debug: bare page loaded")) << run.standard_output().toStdString();
  EXPECT_FALSE(err.contains("backend made")) << err.toStdString();
  EXPECT_TRUE(QDir(keys.dir()).entryList({"qipc_*"}).isEmpty());
}
