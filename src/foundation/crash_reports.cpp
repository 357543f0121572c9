/*
 * Turns log records into JSON crash events and posts them over HTTP from one background thread. A
 * spdlog sink passes records to State::handle, which remembers them as breadcrumbs and, for severe
 * ones, queues an event holding the breadcrumbs gathered so far. State::run takes one body at a
 * time and State::send posts it with libcurl, without retrying. One mutex guards the queue,
 * breadcrumbs, ignored names, counters and the stopping and busy flags. init_sentry builds the
 * process-wide reporter and registers its shutdown at exit.
 */
#include "foundation/crash_reports.h"

#include <curl/curl.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "foundation/config.h"
#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/scrub.h"

namespace quorvel {

namespace {

// The reporter's own failures go to the log under this name and never become events.
constexpr char kOwnLogger[] = "client.crash_reports";

const char* event_level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "debug";
    case spdlog::level::info:
      return "info";
    case spdlog::level::warn:
      return "warning";
    case spdlog::level::err:
      return "error";
    default:
      return "fatal";
  }
}

std::string iso_time(spdlog::log_clock::time_point t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[48];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%06lldZ", static_cast<long long>(micros));
  return buf;
}

std::string new_event_id() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  static const char* digits = "0123456789abcdef";
  std::string id(32, '0');
  uint64_t a = engine(), b = engine();
  for (int i = 0; i < 16; ++i) {
    // Each draw gives 16 hex digits, lowest four bits first: a value ending in 0x1F starts its
    // half of the id with "f1".
    id[static_cast<size_t>(i)] = digits[(a >> (4 * i)) & 0xF];
    id[static_cast<size_t>(16 + i)] = digits[(b >> (4 * i)) & 0xF];
  }
  return id;
}

// Failures wrapped first, as the service orders an exception chain.
void append_exceptions(const std::exception_ptr& e, nlohmann::ordered_json& values, int depth) {
  // The depth cap ends a chain that refers back to itself; depths 0 to 16 let at most 17 entries
  // through.
  if (!e || depth > 16) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::exception_ptr inner;
    if (auto vce = dynamic_cast<const VoiceConversionException*>(&ex)) inner = vce->parent_exception();
    if (!inner)
      if (auto nested = dynamic_cast<const std::nested_exception*>(&ex)) inner = nested->nested_ptr();
    // Recursing before the push puts the root cause first: A wrapping B wrapping C is listed as C,
    // B, A.
    append_exceptions(inner, values, depth + 1);
    nlohmann::ordered_json value;
    value["type"] = kind_name(ex);
    value["value"] = scrub_secrets(ex.what());
    value["mechanism"] = {{"type", "logging"}, {"handled", true}};
    values.push_back(std::move(value));
  } catch (...) {
    values.push_back({{"type", "unknown"}, {"value", ""}});
  }
}

std::once_flag curl_once;

}  // namespace

std::optional<Dsn> Dsn::parse(std::string_view text) {
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  Dsn dsn;
  dsn.scheme = std::string(text.substr(0, scheme_end));
  if (dsn.scheme != "http" && dsn.scheme != "https") return std::nullopt;
  auto rest = text.substr(scheme_end + 3);
  auto at = rest.find('@');
  auto slash = rest.find('/');
  if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) return std::nullopt;
  auto user = rest.substr(0, at);
  dsn.public_key = std::string(user.substr(0, user.find(':')));  // a legacy secret part is not used
  dsn.host = std::string(rest.substr(at + 1, slash - at - 1));
  auto path = rest.substr(slash + 1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  // The last segment is the project and whatever precedes it is a prefix: "/a/b/42/" gives path
  // "a/b" and project "42", which store_url turns into "/a/b/api/42/store/".
  dsn.project_id = std::string(last == std::string_view::npos ? path : path.substr(last + 1));
  dsn.path = last == std::string_view::npos ? std::string() : std::string(path.substr(0, last));
  if (dsn.public_key.empty() || dsn.host.empty() || dsn.project_id.empty()) return std::nullopt;
  return dsn;
}

std::string Dsn::store_url() const {
  std::string url = scheme + "://" + host + "/";
  if (!path.empty()) url += path + "/";
  return url + "api/" + project_id + "/store/";
}

// Rethrowing is how the type behind an exception_ptr is found. Only the outermost exception is
// matched, so a FirebaseException wrapped in an unrelated type still goes out; an event without an
// exception passes unchanged.
std::optional<nlohmann::ordered_json> before_send(nlohmann::ordered_json event, const EventHint& hint) {
  if (hint.exc_info) {
    try {
      std::rethrow_exception(hint.exc_info);
    } catch (const FirebaseException&) {
      return std::nullopt;
    } catch (...) {
    }
  }
  return event;
}

// Shared by the reporter, its sinks and the worker through shared_ptr, so a sink that outlives the
// reporter still finds valid memory, and handle drops its records because stopping is set.
struct CrashReporter::State {
  CrashReportOptions options;
  std::optional<Dsn> dsn;
  std::string auth_header;

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::string> queue;
  std::deque<nlohmann::ordered_json> breadcrumbs;
  std::set<std::string> ignored{kOwnLogger};
  bool stopping = false;
  // True from taking a body off the queue until send returns; without it flush would see an empty
  // queue and report success while a request is still in flight.
  bool busy = false;
  Counts counts;
  std::atomic<bool> abort{false};
  std::thread worker;

  void handle(const spdlog::details::log_msg& msg, std::exception_ptr exc);
  void run();
  void send(const std::string& body);
};

void CrashReporter::State::handle(const spdlog::details::log_msg& msg, std::exception_ptr exc) {
  const auto level = msg.level;
  if (level == spdlog::level::off) return;
  const bool as_event = level >= options.event_level;
  const bool as_breadcrumb = level >= options.breadcrumb_level;
  if (!as_event && !as_breadcrumb) return;
  std::string name(msg.logger_name.data(), msg.logger_name.size());
  std::string text = scrub_secrets(std::string_view(msg.payload.data(), msg.payload.size()));

  nlohmann::ordered_json crumbs = nlohmann::ordered_json::array();
  {
    // The breadcrumbs are copied before this record adds its own, so an event carries only what
    // came earlier. The lock is then released while the JSON is built.
    std::lock_guard lock(mutex);
    if (stopping || ignored.count(name)) return;
    if (as_event)
      for (const auto& c : breadcrumbs) crumbs.push_back(c);
  }

  if (as_event) {
    nlohmann::ordered_json event;
    event["event_id"] = new_event_id();
    event["timestamp"] = iso_time(msg.time);
    event["platform"] = "native";
    event["level"] = event_level_name(level);
    event["logger"] = name;
    event["release"] = options.release;
    event["environment"] = options.environment;
    event["message"] = {{"formatted", text}};
    if (exc) {
      nlohmann::ordered_json values = nlohmann::ordered_json::array();
      append_exceptions(exc, values, 0);
      event["exception"] = {{"values", std::move(values)}};
    }
    event["breadcrumbs"] = {{"values", std::move(crumbs)}};
    event["sdk"] = {{"name", "quorvel"}, {"version", APP_VERSION}};
    std::optional<nlohmann::ordered_json> kept = std::move(event);
    // An exception from the filter counts as a refusal: the event is dropped and counted, and the
    // breadcrumb step below still runs.
    if (options.before_send) {
      try {
        kept = options.before_send(std::move(*kept), EventHint{exc});
      } catch (...) {
        kept.reset();
      }
    }
    std::string body;
    // The replace handler swaps invalid UTF-8 in a log text for a replacement character; the
    // default handler would throw and lose the event.
    if (kept) body = kept->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::lock_guard lock(mutex);
    // A full queue refuses the newest event and keeps the older ones: with a limit of 2 and two
    // bodies waiting, a third only raises dropped.
    if (!kept || queue.size() >= options.max_queued_events) {
      ++counts.dropped;
    } else {
      queue.push_back(std::move(body));
      wake.notify_one();
    }
  }

  if (as_breadcrumb) {
    nlohmann::ordered_json crumb;
    crumb["timestamp"] = iso_time(msg.time);
    crumb["type"] = "log";
    crumb["category"] = name;
    crumb["level"] = event_level_name(level);
    crumb["message"] = text;
    std::lock_guard lock(mutex);
    breadcrumbs.push_back(std::move(crumb));
    while (breadcrumbs.size() > options.max_breadcrumbs) breadcrumbs.pop_front();
  }
}

namespace {
// libcurl takes any count other than the full one as a write error, so the unread answer is
// reported as consumed.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }
// A nonzero return makes libcurl stop the transfer, so the destructor's join need not wait for the
// full send timeout.
int abort_check(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}
}  // namespace

void CrashReporter::State::send(const std::string& body) {
  std::string failure;
  CURL* curl = curl_easy_init();
  if (!curl) {
    failure = "the HTTP client could not be created";
  } else {
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, auth_header.c_str());
    std::string url = dsn->store_url();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer instead of copying the body, so body has to stay alive until
    // curl_easy_perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.send_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard_body);
    // Progress callbacks are off by default; without this line abort_check would never be called.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &abort_check);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "quorvel/0.4.0");
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK)
      failure = curl_easy_strerror(rc);
    else if (status < 200 || status >= 300)
      failure = "the service answered " + std::to_string(status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  {
    std::lock_guard lock(mutex);
    if (failure.empty())
      ++counts.sent;
    else
      ++counts.failed;
  }
  // The warning can come back to handle through the sink, which locks the mutex, so it is logged
  // after the lock is released. Its logger is in ignored, which keeps a failed report from causing
  // another. A transfer stopped by shutdown counts as failed but isn't logged.
  if (!failure.empty() && !abort.load())
    QLOG_WARNING(get_logger(kOwnLogger), "A crash report was not sent and is dropped: {}",
                 scrub_secrets(failure));
}

void CrashReporter::State::run() {
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [&] { return stopping || !queue.empty(); });
    // Stopping wins over waiting bodies: whatever is still queued is abandoned, so a caller who
    // wants it sent has to call flush first.
    if (stopping) break;
    std::string body = std::move(queue.front());
    queue.pop_front();
    busy = true;
    // send locks the same non-recursive mutex to update the counts, so holding it here would
    // deadlock; releasing it also lets other threads log during the request.
    lock.unlock();
    send(body);
    lock.lock();
    busy = false;
    idle.notify_all();
  }
  busy = false;
  idle.notify_all();
}

namespace {
class CrashReportSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CrashReportSink(std::shared_ptr<CrashReporter::State> state) : _state(std::move(state)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::shared_ptr<CrashReporter::State> _state;
};
}  // namespace

CrashReporter::CrashReporter(CrashReportOptions options) : _state(std::make_shared<State>()) {
  _state->options = std::move(options);
  if (_state->options.dsn.empty()) return;
  _state->dsn = Dsn::parse(_state->options.dsn);
  if (!_state->dsn) {
    QLOG_WARNING(get_logger(kOwnLogger), "The crash-report address is not usable; no reports are sent");
    return;
  }
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  _state->auth_header = "X-Sentry-Auth: Sentry sentry_version=7, sentry_key=" + _state->dsn->public_key +
                        ", sentry_client=quorvel/" + APP_VERSION;
  _enabled = true;
  _state->worker = std::thread([state = _state] { state->run(); });
}

// Setting stopping under the lock means the worker can't miss the wake-up between testing its
// condition and going to sleep. The join is required, since destroying a joinable std::thread ends
// the program.
CrashReporter::~CrashReporter() {
  {
    std::lock_guard lock(_state->mutex);
    _state->stopping = true;
    _state->abort = true;
    _state->wake.notify_all();
  }
  if (_state->worker.joinable()) _state->worker.join();
}

void CrashReporter::ignore_logger(const std::string& name) {
  std::lock_guard lock(_state->mutex);
  _state->ignored.insert(name);
}

spdlog::sink_ptr CrashReporter::sink() {
  auto s = std::make_shared<CrashReportSink>(_state);
  // The lower of the two levels lets through each record handle could use: info for breadcrumbs
  // and err for events give info.
  s->set_level(std::min(_state->options.breadcrumb_level, _state->options.event_level));
  return s;
}

void CrashReportSink::sink_it_(const spdlog::details::log_msg& msg) {
  try {
    if (_state->dsn) _state->handle(msg, ScopedRecordException::current());
  } catch (...) {
    // A report that cannot be built is dropped; the record itself was printed and written.
  }
}

void CrashReporter::handle_record(const spdlog::details::log_msg& msg, std::exception_ptr exc) {
  if (_enabled) _state->handle(msg, std::move(exc));
}

// Gives true when the queue is drained and nothing is in flight, or when the reporter is stopping,
// and false when time runs out. True doesn't mean delivered: failed sends empty the queue too, and
// only counts tells them apart.
bool CrashReporter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_state->mutex);
  return _state->idle.wait_for(lock, timeout,
                               [&] { return _state->stopping || (_state->queue.empty() && !_state->busy); });
}

CrashReporter::Counts CrashReporter::counts() const {
  std::lock_guard lock(_state->mutex);
  return _state->counts;
}

namespace {
CrashReporter* global_reporter = nullptr;
spdlog::sink_ptr global_sink;

void stop_global_reporter() {
  if (!global_reporter) return;
  // The sink goes first so that it feeds in no new records during the flush; the flush precedes
  // the delete because destruction abandons the queue.
  if (global_sink) remove_root_sink(global_sink);
  global_reporter->flush(std::chrono::seconds(2));
  delete global_reporter;
  global_reporter = nullptr;
}
}  // namespace

void init_sentry() {
  if (global_reporter) return;
  CrashReportOptions options;
  options.dsn = sentry_dsn();
  options.release = std::string(APP_NAME) + "@" + _version;
  options.environment = "production";
  options.send_default_pii = false;
  options.auto_enabling_integrations = false;
  options.breadcrumb_level = spdlog::level::info;
  options.event_level = spdlog::level::err;
  options.before_send = &before_send;
  global_reporter = new CrashReporter(std::move(options));
  // A reporter without a usable address still exists but gets no sink.
  if (global_reporter->enabled()) {
    global_sink = global_reporter->sink();
    add_root_sink(global_sink);
  }
  for (const char* name : kIgnoredLoggers) global_reporter->ignore_logger(name);
  std::atexit(&stop_global_reporter);
}

// Null until init_sentry has run, and again after the exit handler has deleted the reporter.
CrashReporter* crash_reporter() { return global_reporter; }

}  // namespace quorvel
