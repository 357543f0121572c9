// Crash reports: a small client of the crash-report service's HTTP event protocol (store
// endpoint, protocol version 7). Fed by a log sink: records at INFO and above become
// breadcrumbs, records at ERROR and above events. Sending runs on a thread of its own with a
// bounded queue; the logging thread never waits for it and never sees its failures.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// "{scheme}://{public_key}@{host}[:port]/{path/}{project}"
struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string host;  // with the port, when given
  std::string path;  // between the host and the project, without slashes at its ends
  std::string project_id;

  static std::optional<Dsn> parse(std::string_view text);
  std::string store_url() const;
};

// Extra information about an event: the failure the record carried, if any.
struct EventHint {
  std::exception_ptr exc_info;
};

using BeforeSend =
    std::function<std::optional<nlohmann::ordered_json>(nlohmann::ordered_json event, const EventHint& hint)>;

struct CrashReportOptions {
  std::string dsn;  // empty: disabled
  std::string release;
  std::string environment = "production";
  bool send_default_pii = false;            // no user, no host name, no addresses
  bool auto_enabling_integrations = false;  // nothing switches itself on
  spdlog::level::level_enum breadcrumb_level = spdlog::level::info;
  spdlog::level::level_enum event_level = spdlog::level::err;
  BeforeSend before_send;
  std::size_t max_breadcrumbs = 100;
  std::size_t max_queued_events = 100;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds send_timeout{10000};
};

// Drops events whose failure is a FirebaseException (or of a kind derived from it).
std::optional<nlohmann::ordered_json> before_send(nlohmann::ordered_json event, const EventHint& hint);

class CrashReporter {
 public:
  explicit CrashReporter(CrashReportOptions options);
  // Stops the sender; events not yet sent are dropped, a send in progress is aborted.
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  bool enabled() const { return _enabled; }
  // Records of this logger become neither breadcrumbs nor events.
  void ignore_logger(const std::string& name);
  // The sink to add to the root; it holds the reporter.
  spdlog::sink_ptr sink();
  // Takes one record (the sink's work). exc: the failure the record carries, or none.
  void handle_record(const spdlog::details::log_msg& msg, std::exception_ptr exc);
  // Waits until every queued event was sent or failed; false on time-out.
  bool flush(std::chrono::milliseconds timeout);

  struct Counts {
    std::size_t sent = 0;
    std::size_t failed = 0;
    std::size_t dropped = 0;  // queue full or before_send
  };
  Counts counts() const;

  struct State;

 private:
  bool _enabled = false;
  std::shared_ptr<State> _state;
};

// The logger of our ICE layer, TURN relays included: its records carry local, reflexive and
// relay addresses.
inline constexpr char kIceLoggerName[] = "aiortc.rtcicetransport";

// Loggers whose records name network addresses, which crash reports must not carry: aioice's
// TURN and ICE loggers, then ours.
inline constexpr std::array<const char*, 3> kIgnoredLoggers = {"aioice.turn", "aioice.ice", kIceLoggerName};

// Starts the program's crash reporter: the DSN setting (QUORVEL_SENTRY_DSN), release
// "QuorvelApp@0.4.0", environment "production", before_send above; its sink joins the root
// sinks; the loggers of kIgnoredLoggers are ignored, in that order. With an empty DSN nothing
// is sent. Called once, after init_logging.
void init_sentry();
// The reporter init_sentry made, or none.
CrashReporter* crash_reporter();

}  // namespace quorvel
