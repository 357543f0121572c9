// Qt's own messages (QML errors included): one line each on standard output, not in the log file.
#pragma once

#include <QString>
#include <QtGlobal>
#include <string>

namespace quorvel {

// "<level word>: <message> (<file>:<line>, <file>)"; level words "Info", "Warning", "critical",
// "fatal", and "Debug" for the rest. A message without context shows "unknown" as its file.
// Secrets are scrubbed.
std::string format_qt_message(QtMsgType mode, const QMessageLogContext& context, const QString& message);

// Prints format_qt_message as one whole line on standard output; safe from any thread.
void qt_message_handler(QtMsgType mode, const QMessageLogContext& context, const QString& message);

// Installs qt_message_handler, dropping the handler it replaces.
void install_qt_message_handler();

}  // namespace quorvel
