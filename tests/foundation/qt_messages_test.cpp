/*
 * Checks that a Qt message becomes one line with the level word, the text and the source position,
 * and that the installed handler writes that line to standard output.
 */
#include "foundation/qt_messages.h"

#include <gtest/gtest.h>

using namespace quorvel;

TEST(QtMessages, OneLineWithLevelWordMessageFileLineAndFileAgain) {
  QMessageLogContext context("qrc:/qml/Stackview.qml", 42, "function", "default");
  struct Row {
    QtMsgType mode;
    const char* line;
  };
  const Row rows[] = {
      {QtDebugMsg, "Debug: hello (qrc:/qml/Stackview.qml:42, qrc:/qml/Stackview.qml)"},
      {QtInfoMsg, "Info: hello (qrc:/qml/Stackview.qml:42, qrc:/qml/Stackview.qml)"},
      {QtWarningMsg, "Warning: hello (qrc:/qml/Stackview.qml:42, qrc:/qml/Stackview.qml)"},
      {QtCriticalMsg, "critical: hello (qrc:/qml/Stackview.qml:42, qrc:/qml/Stackview.qml)"},
      {QtFatalMsg, "fatal: hello (qrc:/qml/Stackview.qml:42, qrc:/qml/Stackview.qml)"},
  };
  for (const auto& r : rows) EXPECT_EQ(format_qt_message(r.mode, context, "hello"), r.line);
  EXPECT_EQ(format_qt_message(QtWarningMsg, QMessageLogContext(), QString::fromUtf8("ü ws?token=abc")),
            "Warning: \xC3\xBC ws?token=*** (unknown:0, unknown)");
}

TEST(QtMessages, HandlerPrintsToStandardOutput) {
  install_qt_message_handler();
  ::testing::internal::CaptureStdout();
  qWarning("from qt %d", 7);
  auto out = ::testing::internal::GetCapturedStdout();
  // The handler is global to the process, so Qt's own is put back before the checks.
  qInstallMessageHandler(nullptr);
  EXPECT_EQ(out.rfind("Warning: from qt 7 (", 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');
}
