/*
 * Turns environment variables into timed actions on the program's real windows. An arming function
 * asks delay_ms() for the wait and returns at once when there is none. Otherwise it queues its
 * work on Qt's event loop, so it has to be called before that loop is entered, and reports a line
 * before it acts.
 */
#include "shell/test_hooks.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <optional>

namespace quorvel::shell {
namespace {

// Zero is a valid delay, so "off" needs its own value: "250" gives 250, while an unset variable,
// "abc" or "-5" gives nullopt.
std::optional<int> delay_ms(const char* name) {
  bool ok = false;
  const int value = qEnvironmentVariableIntValue(name, &ok);
  if (!ok || value < 0) return std::nullopt;
  return value;
}

void report(const QString& line) {
  const QByteArray bytes = line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
  std::fflush(stderr);
}

const char* icon_name(QMessageBox::Icon icon) {
  switch (icon) {
    case QMessageBox::Information:
      return "Information";
    case QMessageBox::Warning:
      return "Warning";
    case QMessageBox::Critical:
      return "Critical";
    case QMessageBox::Question:
      return "Question";
    default:
      return "NoIcon";
  }
}

}  // namespace

void arm_warning_box_answer(QMessageBox& box) {
  const auto ms = delay_ms("QUORVEL_TEST_ANSWER_BOX_MS");
  if (!ms) return;
  // Runs inside the box's modal loop, once it is shown with its buttons.
  QTimer::singleShot(0, &box, [&box, ms = *ms] {
    QString text = box.text();
    text.replace('\n', "\\n");
    report(QString("warning box: %1: %2").arg(icon_name(box.icon()), text));
    QTimer::singleShot(ms, &box, [&box] {
      // show_already_running() sets no default button, so the first button is taken there; done(0)
      // ends the modal loop if the box has none.
      QAbstractButton* button = box.defaultButton();
      if (!button && !box.buttons().isEmpty()) button = box.buttons().first();
      if (button) button->click();
      else box.done(0);
    });
  });
}

void arm_root_window_close(QObject* root) {
  const auto ms = delay_ms("QUORVEL_TEST_CLOSE_MS");
  if (!ms) return;
  auto* window = qobject_cast<QQuickWindow*>(root);
  if (!window) {
    report("root object is not a window");
    return;
  }
  // The slot needs the handle that connect() returns after the lambda is built, hence the shared
  // holder. Disconnecting makes it run for one frame, not for each later one.
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [window, connection, ms = *ms] {
    QObject::disconnect(*connection);
    report("root window shown: " + window->objectName());
    QTimer::singleShot(ms, window, &QWindow::close);
  });
}

}  // namespace quorvel::shell
