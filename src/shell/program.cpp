/*
 * Brings the program up, runs its event loop and turns an escaping error into a report and an exit
 * status. The locals of run_program() carry the lifetimes: a return or an exception destroys them
 * in reverse, and program_main() reports an error after that unwinding. The backend scope feeds
 * the QML engine through context properties, so it has to outlive the engine.
 */
#include "shell/program.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <chrono>
#include <cstdio>
#include <exception>

#include "foundation/config.h"
#include "foundation/crash_reports.h"
#include "foundation/log.h"
#include "foundation/qt_messages.h"
#include "foundation/scrub.h"
#include "shell/single_instance.h"
#include "shell/test_hooks.h"
#include "shell/updater.h"

namespace quorvel::shell {

std::string website_url() { return setting("QUORVEL_WEBSITE_URL", QUORVEL_BUILT_IN_WEBSITE_URL); }
std::string profile_url() { return setting("QUORVEL_PROFILE_URL", QUORVEL_BUILT_IN_PROFILE_URL); }

namespace {

// Closes the runner when the scope is left, on every way out, before anything it serves is
// destroyed.
class RunnerScopeExit {
 public:
  explicit RunnerScopeExit(BackendScope& scope) : _scope(scope) {}
  // close_runner() must not throw here: a destructor is noexcept by default, and this one also
  // runs while an exception unwinds run_program().
  ~RunnerScopeExit() { _scope.close_runner(); }
  RunnerScopeExit(const RunnerScopeExit&) = delete;
  RunnerScopeExit& operator=(const RunnerScopeExit&) = delete;

 private:
  BackendScope& _scope;
};

}  // namespace

int run_program(int& argc, char** argv, const ProgramSetup& setup) {
  register_resources();
  init_logging();
  init_sentry();

  QCoreApplication::setOrganizationName(COMPANY_NAME);
  QCoreApplication::setOrganizationDomain(QString::fromStdString(company_domain()));
  QCoreApplication::setApplicationName(APP_NAME);

  // Checked before the QGuiApplication exists, because the warning makes a QApplication of its own
  // and Qt allows one application object at a time. As a local, the guard keeps its marker until
  // run_program() returns.
  const SingleInstanceGuard guard(APP_NAME);
  if (guard.is_running()) return show_already_running(argv[0]);

  qputenv("QT_QUICK_CONTROLS_STYLE", "Material");
  install_qt_message_handler();

  QGuiApplication app(argc, argv);
  app.setWindowIcon(QIcon(WINDOW_ICON));

  // Destroyed in reverse: the runner is closed first, then the engine goes, then the backend.
  const std::unique_ptr<BackendScope> scope = setup.make_backend();
  std::unique_ptr<QQmlApplicationEngine> engine = std::make_unique<QQmlApplicationEngine>();
  const RunnerScopeExit runner_scope(*scope);

  QQmlContext* context = engine->rootContext();
  // Set before load() so that the pages' bindings find these names when first evaluated. The
  // context does not take ownership of the objects.
  context->setContextProperty("backend", scope->backend());
  context->setContextProperty("user_credentials", scope->user_credentials());
  context->setContextProperty("StatsModel", scope->stats_model());
  engine->load(setup.root_page);

  const std::unique_ptr<Updater> updater = get_updater();

  // load() reports a broken page through warnings, not an exception, so an empty list is the sign
  // of failure.
  if (engine->rootObjects().isEmpty()) return -1;
  QObject* root = engine->rootObjects().first();
  // The pages' links lead to the maker's web sites, which are settings like the service hosts.
  root->setProperty("webSiteAddress", QString::fromStdString(website_url()));
  root->setProperty("profileSiteAddress", QString::fromStdString(profile_url()));
  arm_root_window_close(root);
  return app.exec();
}

int test(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQmlApplicationEngine engine;
  QObject::connect(&engine, &QQmlApplicationEngine::quit, &app, &QGuiApplication::quit);
  engine.load(QUrl::fromLocalFile("main.qml"));
  return app.exec();
}

int program_main(int argc, char** argv, const ProgramSetup& setup) {
  try {
    return run_program(argc, argv, setup);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // Printed without the logger, so an error raised before or inside init_logging() still shows.
    std::fprintf(stderr, "%s: %s\n", APP_NAME, scrub_secrets(error_trace(error)).c_str());
    QLOG_EXCEPTION(get_logger("shell.main"), error, "The program ended with an error");
    if (CrashReporter* reporter = crash_reporter()) reporter->flush(std::chrono::seconds(2));
    return 1;
  }
}

}  // namespace quorvel::shell
