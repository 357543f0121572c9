// The real program end to end: QuorvelApp's start-up with its real backend under Xvfb, against
// the identity and conversion stand-ins (media through coturn) on the CI audio devices, driven
// through its pages by mouse clicks and typed keys the way a user would.
// The program runs a QGuiApplication: QTest's mouse and key helpers must not take it for a
// QApplication, which they do whenever the widgets module is linked.
#undef QT_WIDGETS_LIB
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "app/analytics_standin.h"
#include "foundation/log.h"
#include "session_support.h"
#include "shell/program.h"
#include "shell/quorvel_backend.h"
#include "support/conversion_standin.h"
#include "support/identity_standin.h"
#include "support/process.h"
#include "support/test_ca.h"

using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kEmail = "program.user@example.com";
constexpr const char* kPassword = "Program-Secret1";

// What the test runs once the program's event loop is up; set by the test before the start-up.
std::function<void()> g_drive;
std::shared_ptr<LogLines> g_lines;

// Qt's warnings and worse (QML errors among them), passed on to the program's own handler.
std::mutex g_qt_mutex;
QStringList g_qt_warnings;
QtMessageHandler g_program_handler = nullptr;
void record_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtDebugMsg && type != QtInfoMsg) {
    std::lock_guard lock(g_qt_mutex);
    g_qt_warnings << message;
  }
  if (g_program_handler) g_program_handler(type, context, message);
}

// Runs inside the program's application constructor: logging and the message handler are set
// up by then, the root page not yet loaded; the drive starts with the event loop.
void arm_drive() {
  if (g_lines) quorvel::add_root_sink(g_lines);
  g_program_handler = qInstallMessageHandler(&record_qt_message);
  QTimer::singleShot(0, [] {
    if (g_drive) g_drive();
  });
}
Q_COREAPP_STARTUP_FUNCTION(arm_drive)

// An X server of the test's own on a free display, ended by its PID.
class Xvfb {
 public:
  Xvfb() {
    _process = std::make_unique<Subprocess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    const auto line = _process->read_line(20s);
    if (!line || line->empty()) throw std::runtime_error("Xvfb did not start");
    display = ":" + *line;
  }
  std::string display;

 private:
  std::unique_ptr<Subprocess> _process;
};

// The identity provider's web key the program was built with, from its own resources.
std::string built_api_key() {
  quorvel::shell::register_resources();
  QFile f(":/configs/firebase.json");
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("no built-in identity configuration");
  return QJsonDocument::fromJson(f.readAll()).object().value("apiKey").toString().toStdString();
}

// Polls with the event loop running, never longer than the timeout.
template <typename F>
bool wait_for(F condition, std::chrono::milliseconds timeout) {
  return QTest::qWaitFor(condition, static_cast<int>(timeout.count()));
}

QQuickItem* find_item(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* hit = find_item(child, name)) return hit;
  return nullptr;
}

// The pages of the program's root window, found by their object names.
class Pages {
 public:
  explicit Pages(QQuickWindow* window) : window(window) {}

  // Pages below the top one keep their items (both the sign-in and the main page have a
  // "loginLabel"): the page on top is searched.
  QQuickItem* item(const QString& name) const { return find_item(page(), name); }
  QObject* stack() const { return find_item(window->contentItem(), "mystackview"); }
  QQuickItem* page() const { return stack() ? stack()->property("currentItem").value<QQuickItem*>() : nullptr; }
  QString current_page() const { return page() ? page()->objectName() : QString(); }
  // The page on top with nothing moving any more.
  bool on_page(const QString& name, std::chrono::milliseconds timeout) const {
    return wait_for(
        [&] { return current_page() == name && stack() && !stack()->property("busy").toBool(); }, timeout);
  }
  // Waits until the named item shows and takes clicks, then clicks its middle.
  bool click(const QString& name, std::chrono::milliseconds timeout = 5s) const {
    QQuickItem* target = nullptr;
    if (!wait_for(
            [&] {
              target = item(name);
              return target && target->isVisible() && target->isEnabled() && target->width() > 0;
            },
            timeout))
      return false;
    const QPointF middle = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window.data(), Qt::LeftButton, Qt::NoModifier, middle.toPoint());
    return true;
  }
  // Clicks into a text field and types the text key by key.
  bool type_into(const QString& name, const QString& text) const {
    if (!click(name)) return false;
    QQuickItem* field = item(name);
    if (!wait_for([&] { return field->hasActiveFocus(); }, 5s)) return false;
    for (const QChar c : text) QTest::keyClick(window.data(), c.toLatin1());
    return wait_for([&] { return field->property("text").toString() == text; }, 5s);
  }
  // Chooses the entry of a combo box as a pick from its list does: index, then "activated".
  bool choose(const QString& name, int index) const {
    QQuickItem* box = item(name);
    if (!box || index < 0) return false;
    box->setProperty("currentIndex", index);
    return QMetaObject::invokeMethod(box, "activated", Q_ARG(int, index));
  }
  QString text_of(const QString& name) const {
    QQuickItem* i = item(name);
    return i ? i->property("text").toString() : QString();
  }
  QString state_of(const QString& name) const {
    QQuickItem* i = item(name);
    return i ? i->property("state").toString() : QString();
  }
  QObject* context_object(const char* name) const {
    return qmlContext(window.data())->contextProperty(name).value<QObject*>();
  }

  QPointer<QQuickWindow> window;
};

QQuickWindow* root_window() {
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (w->objectName() == "stackWindow") return qobject_cast<QQuickWindow*>(w);
  return nullptr;
}

// What the drive saw, checked once the program has ended.
struct Seen {
  bool finished = false;
  QString listening_text;
  int stats_rows = 0;
  int stats_columns = 0;
  int stats_table_rows = 0;
  QString stats_first_cell;
  bool stats_window_shown = false;
  QString state_after_stop;
  QString page_after_sign_out;
  std::vector<int16_t> recorded;
};

}  // namespace

TEST(Program, SignInConvertStopAndSignOutThroughThePages) {
  Xvfb x;
  const std::string key = built_api_key();
  IdentityStandin identity(key);
  identity.add_account(kEmail, kPassword, true);
  ConversionStandin::Options options;
  options.identity_base = identity.base();
  options.identity_key = key;
  ConversionStandin service(options);
  AnalyticsStandin analytics;
  // Before any use of PortAudio: the microphone hears 440 Hz, the virtual device is recorded.
  ToneWorld world(440);

  const std::string dir = make_temp_dir("program-e2e");
  const std::string id_base = identity.base();
  const std::vector<std::pair<const char*, std::string>> env = {
      // Host candidates and relay allocations from loopback: the only network of this world.
      {"QUORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1"},
      {"DISPLAY", x.display},
      {"QT_QPA_PLATFORM", "xcb"},
      {"XDG_CONFIG_HOME", dir + "/config"},
      {"XDG_CACHE_HOME", dir + "/cache"},
      {"XDG_DATA_HOME", dir + "/data"},
      {"TMPDIR", dir},
      {"QUORVEL_CA_BUNDLE", test_ca().ca_cert},
      {"QUORVEL_IDENTITY_BASE", id_base},
      {"QUORVEL_SECURE_TOKEN_BASE", id_base},
      {"QUORVEL_ACCOUNTS_BASE", id_base},
      {"QUORVEL_GOOGLE_AUTH_URI", id_base + "/o/oauth2/auth"},
      {"QUORVEL_GOOGLE_TOKEN_URI", id_base + "/token"},
      {"QUORVEL_ANALYTICS_BASE", analytics.base()},
      {"QUORVEL_SENTRY_DSN", ""},
  };
  for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);

  Seen seen;
  g_lines = std::make_shared<LogLines>();
  g_drive = [&] {
    // Whatever happens below, the program ends: every wait is bounded, then the window closes.
    struct CloseAtEnd {
      ~CloseAtEnd() {
        for (QWindow* w : QGuiApplication::topLevelWindows())
          if (w->objectName() != "stackWindow") w->close();
        if (QQuickWindow* w = root_window()) w->close();
        QTimer::singleShot(2000, [] { QCoreApplication::exit(3); });
      }
    } close_at_end;

    QQuickWindow* window = nullptr;
    ASSERT_TRUE(wait_for([&] { return (window = root_window()) != nullptr; }, 10s));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 10000));
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 10000));
    Pages pages(window);
    QObject* backend = pages.context_object("backend");
    QObject* stats = pages.context_object("StatsModel");
    ASSERT_TRUE(backend && stats);

    // Sign in through the sign-in page.
    ASSERT_TRUE(pages.on_page("splashScreen", 10s)) << pages.current_page().toStdString();
    ASSERT_TRUE(pages.type_into("textUsername", kEmail));
    ASSERT_TRUE(pages.type_into("textPassword", kPassword));
    ASSERT_TRUE(pages.click("btnLogin"));
    ASSERT_TRUE(pages.on_page("mainWindow", 20s))
        << pages.current_page().toStdString() << " " << pages.text_of("loginErrorLabel").toStdString();
    EXPECT_EQ(window->title(), kEmail);

    // The settings page: the CI microphone and the voice Emma.
    ASSERT_TRUE(pages.click("btnSettings"));
    ASSERT_TRUE(pages.on_page("settingsWindow", 10s));
    const QStringList inputs = backend->property("device_list_in").toStringList();
    int mic = -1;
    for (int i = 0; i < inputs.size(); ++i)
      if (inputs[i].trimmed() == "ci_mic") mic = i;
    ASSERT_TRUE(pages.choose("cmbSettingsAudioIn", mic)) << inputs.join(" | ").toStdString();
    ASSERT_EQ(backend->property("device_name_in").toString().trimmed(), "ci_mic");
    int emma = -1;
    QMetaObject::invokeMethod(pages.item("cmbSettingsVoice"), "indexOfValue", Q_RETURN_ARG(int, emma),
                              Q_ARG(QVariant, QVariant(QStringLiteral("emma"))));
    ASSERT_TRUE(pages.choose("cmbSettingsVoice", emma));
    ASSERT_EQ(backend->property("voice").toString(), "emma");
    ASSERT_TRUE(pages.click("btnSettingsBack"));
    ASSERT_TRUE(pages.on_page("mainWindow", 10s));

    // Start: "Listening..." once the service answers, then statistics every half second.
    // Long enough for a slow start (the device probe runs first) and a few seconds of voice.
    world.start_recording(12.0);
    // The virtual device's stream connects to the recorder's port when it opens.
    ASSERT_TRUE(wait_for([] { return run_command({"sh", "-c", "jack_lsp | grep -qx jackrec:input1"}) == 0; }, 10s));
    ASSERT_TRUE(pages.click("btnMain"));
    ASSERT_TRUE(wait_for([&] { return pages.state_of("mainItem") == "on"; }, 20s))
        << pages.state_of("mainItem").toStdString() << " " << pages.text_of("lblSettingsError").toStdString();
    seen.listening_text = pages.text_of("loginLabel");
    ASSERT_TRUE(pages.click("btnNetworkSignalLevel"));
    // The statistics window is a window of its own.
    QWindow* stats_window = nullptr;
    for (QWindow* w : QGuiApplication::allWindows())
      if (w->objectName() == "statsWindow") stats_window = w;
    ASSERT_TRUE(stats_window);
    seen.stats_window_shown = wait_for([&] { return stats_window->isExposed(); }, 5s);
    auto* model = qobject_cast<QAbstractItemModel*>(stats);
    ASSERT_TRUE(model);
    wait_for([&] { return model->rowCount() > 0; }, 10s);
    seen.stats_rows = model->rowCount();
    seen.stats_columns = model->columnCount();
    if (seen.stats_rows > 0) seen.stats_first_cell = model->data(model->index(0, 0)).toString();
    // Let the converted voice play for a while, the window live, before the recording ends.
    QTest::qWait(3000);
    seen.recorded = world.finish_recording(15s);

    // The table in the statistics window shows the model's rows.
    if (auto* quick = qobject_cast<QQuickWindow*>(stats_window))
      if (QQuickItem* table = find_item(quick->contentItem(), "tableView")) seen.stats_table_rows = table->property("rows").toInt();
    // The window is modal: closed before the main page takes clicks again.
    stats_window->close();
    ASSERT_TRUE(wait_for([&] { return !stats_window->isVisible(); }, 5s));

    // Stop, then sign out back to the sign-in page.
    ASSERT_TRUE(pages.click("btnMain"));
    wait_for([&] { return pages.state_of("mainItem") == "off"; }, 10s);
    seen.state_after_stop = pages.state_of("mainItem");
    ASSERT_TRUE(pages.click("btnLogout"))
        << "main page " << seen.state_after_stop.toStdString() << ", log-out button "
        << pages.state_of("btnLogout").toStdString();
    pages.on_page("splashScreen", 10s);
    seen.page_after_sign_out = pages.current_page();
    seen.finished = true;
  };

  int argc = 1;
  char name[] = "QuorvelApp";
  char* argv[] = {name, nullptr};
  quorvel::shell::ProgramSetup setup;
  setup.make_backend = &quorvel::shell::make_quorvel_backend;
  const int status = quorvel::shell::run_program(argc, argv, setup);
  quorvel::remove_root_sink(g_lines);
  g_drive = nullptr;

  EXPECT_EQ(status, 0);
  ASSERT_TRUE(seen.finished);
  EXPECT_EQ(seen.listening_text.toStdString(), "<p align=\"center\">Listening...</p>");
  EXPECT_TRUE(seen.stats_window_shown);
  EXPECT_GT(seen.stats_rows, 0);
  EXPECT_GT(seen.stats_columns, 0);
  EXPECT_EQ(seen.stats_table_rows, seen.stats_rows);
  EXPECT_FALSE(seen.stats_first_cell.isEmpty());
  EXPECT_EQ(seen.state_after_stop.toStdString(), "off");
  EXPECT_EQ(seen.page_after_sign_out.toStdString(), "splashScreen");

  // Emma's own tone (1000 Hz), not the microphone's 440 Hz, at about the microphone's level.
  ASSERT_FALSE(seen.recorded.empty()) << "nothing recorded at the virtual device";
  const auto tail = last_sound(seen.recorded, 48000, 1.0);
  ASSERT_GT(tail.size(), 24000u) << "less than half a second of sound at the virtual device";
  const auto tone = measure(tail, 48000);
  EXPECT_NEAR(tone.hz, 1000, 15);
  EXPECT_GT(tone.rms, 0.5 * 32767 / std::sqrt(2.0) * 0.25);
  EXPECT_LT(tone.rms, 0.5 * 32767 / std::sqrt(2.0) * 2.0);

  // The service heard the session's settings from the pages and the microphone's tone.
  const auto record = service.connections().at(0);
  EXPECT_EQ(record.at("voice"), "emma");
  EXPECT_GT(record.at("frames_in").get<int>(), 50);

  // The usage events of the sign-in and of the conversion reached the analytics endpoint.
  std::vector<std::string> paths;
  for (const auto& request : analytics.requests()) paths.push_back(request.at("path"));
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/events/login"), paths.end()) << nlohmann::json(paths).dump();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/events/conversion"), paths.end()) << nlohmann::json(paths).dump();

  // No QML fault and no Qt warning on the way, no error logged.
  qInstallMessageHandler(g_program_handler);
  {
    std::lock_guard lock(g_qt_mutex);
    EXPECT_TRUE(g_qt_warnings.isEmpty()) << g_qt_warnings.join("\n").toStdString();
  }
  const std::string log = g_lines->text();
  for (const char* sign : {"ReferenceError", "TypeError", "Traceback", "Show client info", "Show settings info"})
    EXPECT_EQ(log.find(sign), std::string::npos) << sign << "\n" << log;
  g_lines.reset();
}
