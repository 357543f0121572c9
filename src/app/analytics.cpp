/*
 * Turns application signals for login, sign-up and the start and stop of a conversion into HTTP
 * requests to the analytics server. The handlers share one sending path, which hands the request
 * to the runner and deals with the reply in a callback. The reply to a start carries the session
 * id that the matching stop must send back. Since a stop can come before that reply, each start
 * has a shared record of its id and of whether it was replied to or stopped, and the stop goes out
 * when both have happened.
 */
#include "app/analytics.h"

#include <sys/utsname.h>

#include <QPointer>
#include <QSysInfo>

#include "app/app_settings.h"
#include "app/async_runner.h"
#include "app/quorvel_application.h"
#include "auth/token_auth.h"
#include "foundation/config.h"
#include "foundation/http_reply.h"
#include "foundation/log.h"
#include "net/py_json.h"
#include "session/qt_client.h"

namespace quorvel::app {

namespace {

auto logger() {
  static auto lg = get_logger("client.analytics");
  return lg;
}

std::string str(const QString& q) { return q.toStdString(); }

}  // namespace

// Joins the non-empty parts with '-' and turns spaces into '_'. For example Linux, 6.1.0, x86_64,
// an empty part and 64bit give "Linux-6.1.0-x86_64-64bit".
std::string platform_description() {
  struct utsname u {};
  ::uname(&u);
  std::string system = u.sysname;
  std::string release = u.release;
#ifdef __APPLE__
  // uname reports the Darwin kernel and its version here, so both are replaced by the system's
  // name and product version.
  system = "macOS";
  release = QSysInfo::productVersion().toStdString();
#endif
  // The processor is not told apart from the machine on this platform: that part stays empty.
  const std::string parts[] = {system, release, u.machine, "", std::to_string(sizeof(void*) * 8) + "bit"};
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += '-';
    out += part;
  }
  for (char& c : out)
    if (c == ' ') c = '_';
  return out;
}

// Has no Qt parent, so its owner must delete it. The client is taken from the application now, so
// it must already be set there; the connections end by themselves when either object goes.
AnalyticsListener::AnalyticsListener(QuorvelApplication* app_, QtAsyncRunner* runner_) : QObject(nullptr) {
  app = app_;
  client = app->client;
  url = analytics_base();
  net::SessionOptions options;
  options.retries = 5;
  // Bounded, so a request that is never answered cannot hold up the runner's close.
  options.connect_timeout = std::chrono::seconds(5);
  options.total_timeout = std::chrono::seconds(10);
  async_session = std::make_shared<net::HttpSession>(options);
  platform = platform_description();
  runner = runner_;
  connect(app, &QuorvelApplication::signalLogin, this, &AnalyticsListener::login_event);
  connect(app, &QuorvelApplication::signalSignUp, this, &AnalyticsListener::signup_event);
  connect(app, &QuorvelApplication::signalSignUpGoogle, this, &AnalyticsListener::signup_event);
  connect(app, &QuorvelApplication::signalStartConversion, this, &AnalyticsListener::start_conversion_event);
  connect(app, &QuorvelApplication::signalStopConversion, this, &AnalyticsListener::stop_conversion_event);
  set_error_printer([this](const std::string& text) { show_analytics_info(text); });
}

void AnalyticsListener::set_error_printer(std::function<void(const std::string&)> printer) {
  _show_error_info = std::move(printer);
}

// Called while an exception is being handled, it logs that exception along with the text;
// otherwise there is only the text to log.
void AnalyticsListener::show_analytics_info(const std::string& text) {
  if (auto current = std::current_exception())
    QLOG_EXCEPTION(logger(), current, "Show analytics info: {}", text);
  else
    QLOG_ERROR(logger(), "Show analytics info: {}", text);
}

// Starts one request and returns without waiting. accepted runs only for a reply that passed the
// error check, while finished is for the end of the request whether it succeeded or not.
void AnalyticsListener::send(const char* method, const char* path, nlohmann::ordered_json body,
                             std::function<void(const net::Response&)> accepted,
                             std::function<void()> finished) {
  errors.reset();
  try {
    net::RequestOptions request;
    request.json = std::move(body);
    // Read for each request, so an event after a login or logout goes out with the token of that
    // moment.
    const QString token = client->token();
    // No token, no Authorization header.
    if (!token.isEmpty()) request.auth = std::make_shared<auth::TokenAuth>(str(token));
    const std::string address = url + path;
    const std::string verb = method;
    // Becomes null when the listener is destroyed. The callbacks passed in hold a plain this, so
    // the check on it must come before either of them is called.
    QPointer<AnalyticsListener> self(this);
    // The work captures copies and the shared session, not this, so a running request does not
    // depend on the listener.
    runner->run<net::Response>([session = async_session, verb, address,
                                request] { return session->request(verb, address, request); },
                               [self, accepted = std::move(accepted),
                                finished = std::move(finished)](const RunResult<net::Response>& r) {
                                 if (!self) return;
                                 // Reading the result, the status check and accepted share one
                                 // guard, so a failure in any of them is handled in the same way.
                                 falseonfail(*self, [&] {
                                   const net::Response reply = r.get();
                                   raise_detailed_error<AnalyticsException>(reply);
                                   accepted(reply);
                                 });
                                 // Outside the guard, so a failed start still counts as answered
                                 // and a waiting stop is not left hanging.
                                 if (finished) finished();
                               });
  } catch (...) {
    // Reached when the request could not even be handed over. finished may then run before send
    // returns, so callers must have their state in place first.
    const auto failure = std::current_exception();
    if (is_ordinary_failure(failure)) reraise_exception(*this, failure);
    if (finished) finished();
  }
}

void AnalyticsListener::login_event() {
  send("POST", "/login", {{"platform", platform}, {"app_version", APP_VERSION}},
       [this](const net::Response&) {
         QLOG_INFO(logger(), "LogIn event, app version: {}, platform: {}", APP_VERSION, platform);
       });
}

void AnalyticsListener::signup_event() {
  send("POST", "/signup", {{"platform", platform}, {"app_version", APP_VERSION}},
       [this](const net::Response&) {
         QLOG_INFO(logger(), "SignUp event, app version: {}, platform: {}", APP_VERSION, platform);
       });
}

void AnalyticsListener::start_conversion_event() {
  nlohmann::ordered_json body;
  body["platform"] = platform;
  body["app_version"] = APP_VERSION;
  body["conversion_type"] = str(app->conversion_type());
  body["hear_myself"] = app->hear_myself();
  body["language"] = str(app->language());
  body["gender"] = str(app->gender());
  body["voice"] = str(app->voice());
  body["input_device"] = str(app->device_name_in());
  body["output_device"] = str(app->device_name_out());
  // Each start gets its own record, shared with its callbacks. A late reply to an earlier start
  // thus fills in that start's id and not the one of the latest.
  auto conversion = std::make_shared<Conversion>();
  _latest = conversion;
  send(
      "POST", "/conversion", std::move(body),
      [this, conversion](const net::Response& reply) {
        // These settings are read again when the reply arrives, so the log can differ from the
        // body that was sent if the user changed something in between.
        QLOG_INFO(
            logger(),
            "Start conversion event, app version: {}, platform: {}, conversion_type: {} hear myself: {}, "
            "language: {}, gender: {}, voice: {}, input device: {}, output device: {}",
            APP_VERSION, platform, str(app->conversion_type()), app->hear_myself() ? "True" : "False",
            str(app->language()), str(app->gender()), str(app->voice()), str(app->device_name_in()),
            str(app->device_name_out()));
        // Kept as the JSON value it came as and sent back unchanged. If the reply is not valid
        // JSON the id stays empty, and the stop is then skipped.
        conversion->id = reply.json();
        QLOG_INFO(logger(), "Current session id: {}", net::dumps(*conversion->id));
      },
      [this, conversion] {
        // Means that the request is over, not that it succeeded; send_stop checks for the id
        // itself.
        conversion->replied = true;
        // Its stop came first and waited for this reply.
        if (conversion->stopped) send_stop(*conversion);
      });
}

void AnalyticsListener::stop_conversion_event() {
  // A stop belongs to the latest start, and only one stop does.
  if (!_latest || _latest->stopped) {
    QLOG_INFO(logger(), "No conversion id: no stop event sent");
    return;
  }
  // Marked before anything is sent. If the start is still unanswered nothing goes out here, and
  // its finished callback sees the mark and sends the stop; either way it is sent from one place
  // only.
  _latest->stopped = true;
  if (_latest->replied) send_stop(*_latest);
}

// Empty before the first start, and also while the latest start has no id from the server. A stop
// does not clear it.
std::optional<nlohmann::ordered_json> AnalyticsListener::session_id() const {
  if (!_latest) return std::nullopt;
  return _latest->id;
}

// Must be called only once the start's request is over, since a missing id is taken as final and
// the stop is dropped.
void AnalyticsListener::send_stop(const Conversion& conversion) {
  if (!conversion.id) {
    QLOG_INFO(logger(), "No conversion id: no stop event sent");
    return;
  }
  nlohmann::ordered_json body;
  body["session_id"] = *conversion.id;
  send("PATCH", "/conversion", std::move(body),
       [](const net::Response&) { QLOG_INFO(logger(), "Stop conversion event"); });
}

}  // namespace quorvel::app
