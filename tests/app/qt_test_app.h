// One Qt application object per test process, and a bounded wait that runs its event loop.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <chrono>
#include <functional>

namespace quorvel::testing {

inline QCoreApplication& qt_app() {
  static int argc = 1;
  static char name[] = "QuorvelApp";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    QCoreApplication::setOrganizationName("QuorvelAI");
    QCoreApplication::setApplicationName("QuorvelApp");
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

// Runs the event loop until done() holds or the bound has passed; gives done()'s last answer.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  qt_app();
  QDeadlineTimer deadline(bound.count());
  while (!done()) {
    if (deadline.hasExpired()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace quorvel::testing

#include <QString>
#include <QStringList>
#include <ostream>

// Readable texts in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << "{";
  for (qsizetype i = 0; i < list.size(); ++i)
    *os << (i ? ",\n  " : "\n  ") << '"' << list[i].toStdString() << '"';
  *os << "}";
}
