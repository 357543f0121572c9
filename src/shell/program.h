// The program entry's start-up, kept apart from main so other backends (a test's) can run it.
#pragma once

#include <string>

#include <QObject>
#include <QUrl>
#include <functional>
#include <memory>

namespace quorvel::shell {

inline constexpr char ROOT_PAGE[] = "qrc:/qml/Stackview.qml";
inline constexpr char WINDOW_ICON[] = ":/images/quorvel-app_icon.icns";

// What lives inside the async runner's scope: the runner, the backend made with it and the
// analytics listener made with both. Destroying it destroys them in the reverse order.
class BackendScope {
 public:
  virtual ~BackendScope() = default;
  // The objects the pages bind to: "backend", "user_credentials", "StatsModel".
  virtual QObject* backend() = 0;
  virtual QObject* user_credentials() = 0;
  virtual QObject* stats_model() = 0;
  // Leaves the runner's scope: waits for running work and cancels work not yet started.
  virtual void close_runner() = 0;
};

struct ProgramSetup {
  // Makes the runner, the backend and the listener, in this order, on the GUI thread.
  std::function<std::unique_ptr<BackendScope>()> make_backend;
  QUrl root_page{QString(ROOT_PAGE)};
};

// The whole start-up and run: resources, logging, crash reports, Qt names, the single-instance
// guard (the warning's value when another instance runs), style, message handler, application
// and icon, backend, engine with its context properties, root page, updater; -1 when the root
// page gives no root object, else the event loop's value. Errors of any step propagate.
int run_program(int& argc, char** argv, const ProgramSetup& setup);

// The addresses the pages link to, handed to the root window after it loads.
std::string website_url();
std::string profile_url();

// main's body: run_program, and for an error that escapes it the failure on standard error and
// in the log (a crash report), status 1. Catching it here lets the runner's scope close on the
// way out.
int program_main(int argc, char** argv, const ProgramSetup& setup);

// A bare loader of "main.qml" from the working directory: no resources, style, message handler
// or backend, and no check that anything loaded; the event loop's value. Nothing in the program
// starts it.
int test(int argc, char** argv);

// The built-in resource tree (idempotent).
void register_resources();

}  // namespace quorvel::shell
