/*
 * Turns a Qt message into one scrubbed line and writes it straight to standard output, without
 * going through the loggers.
 */
#include "foundation/qt_messages.h"

#include <cstdio>
#include <mutex>

#include "foundation/scrub.h"

namespace quorvel {

std::string format_qt_message(QtMsgType mode, const QMessageLogContext& context, const QString& message) {
  const char* word;
  switch (mode) {
    case QtInfoMsg:
      word = "Info";
      break;
    case QtWarningMsg:
      word = "Warning";
      break;
    case QtCriticalMsg:
      word = "critical";
      break;
    case QtFatalMsg:
      word = "fatal";
      break;
    default:
      word = "Debug";
      break;
  }
  // The file pointer is null when Qt has no context, and a std::string must not be built from
  // null.
  std::string file = context.file ? context.file : "unknown";
  std::string line = std::string(word) + ": " + message.toStdString() + " (" + file + ":" +
                     std::to_string(context.line) + ", " + file + ")";
  return scrub_secrets(line);
}

void qt_message_handler(QtMsgType mode, const QMessageLogContext& context, const QString& message) {
  static std::mutex mutex;
  std::string line = format_qt_message(mode, context, message);
  line += '\n';
  // Formatting is done before the lock, and the line break is already in the text, so a single
  // write under the lock keeps lines of different threads apart.
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void install_qt_message_handler() { qInstallMessageHandler(&qt_message_handler); }

}  // namespace quorvel
