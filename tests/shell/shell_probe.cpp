// The program's start-up with a backend that reports what it finds when it is made, when the
// runner's scope is left and when it is destroyed (on standard error, one line each):
//   shell_probe [ROOT_PAGE_URL]
//   shell_probe bare      (the bare QML loader instead)
// With QUORVEL_PROBE_FAIL set, handing over the credentials object fails with a ValueError.
#include <QGuiApplication>
#include <QIcon>
#include <QQuickStyle>
#include <QWindow>
#include <cstdio>
#include <memory>
#include <string_view>

#include "foundation/errors.h"
#include "foundation/qt_messages.h"
#include "shell/program.h"

namespace {

void report(const QString& line) {
  std::fprintf(stderr, "%s\n", line.toUtf8().constData());
  std::fflush(stderr);
}

QString windows() { return QString::number(QGuiApplication::topLevelWindows().size()); }

class ProbeScope final : public quorvel::shell::BackendScope {
 public:
  ProbeScope() {
    _backend.setObjectName("backend");
    _credentials.setObjectName("user_credentials");
    _stats.setObjectName("stats_model");
    const QtMessageHandler current = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(current);
    report(QString("backend made: app=%1 style=%2 org=%3 domain=%4 name=%5 handler=%6 icon sizes=%7")
               .arg(QCoreApplication::instance() ? QCoreApplication::instance()->metaObject()->className() : "none",
                    qEnvironmentVariable("QT_QUICK_CONTROLS_STYLE"), QCoreApplication::organizationName(),
                    QCoreApplication::organizationDomain(), QCoreApplication::applicationName(),
                    current == &quorvel::qt_message_handler ? "ours" : "other",
                    QString::number(QGuiApplication::windowIcon().availableSizes().size())));
  }
  ~ProbeScope() override { report("backend destroyed: windows=" + windows() + " runner=" + (_closed ? "closed" : "open")); }
  QObject* backend() override { return &_backend; }
  QObject* user_credentials() override {
    if (qEnvironmentVariableIsSet("QUORVEL_PROBE_FAIL")) throw quorvel::ValueError("no credentials store");
    return &_credentials;
  }
  QObject* stats_model() override { return &_stats; }
  void close_runner() override {
    _closed = true;
    report("runner closed: windows=" + windows() + " style=" + QQuickStyle::name());
  }

 private:
  QObject _backend, _credentials, _stats;
  bool _closed = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "bare") return quorvel::shell::test(1, argv);
  quorvel::shell::ProgramSetup setup;
  setup.make_backend = [] { return std::make_unique<ProbeScope>(); };
  if (argc > 1) {
    setup.root_page = QUrl(QString::fromLocal8Bit(argv[1]));
    argv[1] = nullptr;
    argc = 1;
  }
  return quorvel::shell::program_main(argc, argv, setup);
}
