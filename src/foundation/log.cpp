/*
 * Hands out named loggers that all write through one distributing sink, and manages which real
 * sinks stand behind it. Since loggers hold the distributor and not the single sinks, a sink added
 * or swapped later also serves loggers that already exist. One mutex guards the sink lists and the
 * root level. Secrets are removed while a line is formatted, not when the record is created. Apart
 * from all this, a thread-local slot carries an exception beside the records a thread logs.
 */
#include "foundation/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "foundation/rotating_file_handler.h"
#include "foundation/scrub.h"

namespace quorvel {

namespace {

class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // Cloning a pattern formatter clones its custom flags too, so each flag must build a copy of
  // itself; there is no state to carry over.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

class LineNumberFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto text = std::to_string(msg.source.line);
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LineNumberFlag>(); }
};

class ScrubbedMessageFlag : public spdlog::custom_flag_formatter {
 public:
  // Works on the payload only at formatting time. A sink that uses another formatter receives the
  // raw message and has to scrub it itself.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto text = scrub_secrets(std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<ScrubbedMessageFlag>();
  }
};

struct Root {
  std::mutex mutex;
  // Shared by every logger that get_logger makes, so this object must stay the same one for the
  // whole run; only its contents are exchanged.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::sink_ptr std_sink;
  spdlog::sink_ptr file_sink;
  // Kept apart from the distributor's list because init_logging replaces that list whole and takes
  // these from here to put them back.
  std::vector<spdlog::sink_ptr> extra;
  spdlog::level::level_enum level = spdlog::level::info;

  Root() {
    std_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    std_sink->set_formatter(make_line_formatter());
    // This filter comes after the logger's own: with the root level at debug, a debug record stops
    // here but can still reach an extra sink with a lower level.
    std_sink->set_level(spdlog::level::info);
    sinks->add_sink(std_sink);
  }
};

Root& root() {
  static Root* instance = new Root();  // lives until exit: loggers may log from static destructors
  return *instance;
}

}  // namespace

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
  // The flags must be added before set_pattern, which compiles the pattern and looks them up; 'L',
  // '#' and 'v' would otherwise get spdlog's built-in meaning.
  formatter->add_flag<LevelNameFlag>('L');
  formatter->add_flag<LineNumberFlag>('#');
  formatter->add_flag<ScrubbedMessageFlag>('v');
  // After the date and time, a line reads like ",042 - WARNING - net.http_session:12 - text".
  formatter->set_pattern("%Y-%m-%d %H:%M:%S,%e - %L - %n:%# - %v");
  return formatter;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  auto& r = root();
  // Lookup and registration share one lock: register_logger throws on a name already taken, which
  // two threads asking for the same new name could otherwise cause.
  std::lock_guard lock(r.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, r.sinks);
  logger->set_level(r.level);
  // Flushes after every record, so what was logged just before a crash is not left in a buffer.
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

void set_root_level(spdlog::level::level_enum level) {
  auto& r = root();
  // Under the same lock as get_logger, a logger created at the same moment is either visited below
  // or starts with the new level; none keeps the old one.
  std::lock_guard lock(r.mutex);
  r.level = level;
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

spdlog::level::level_enum root_level() {
  auto& r = root();
  std::lock_guard lock(r.mutex);
  return r.level;
}

std::filesystem::path user_log_dir() {
  const char* home = std::getenv("HOME");
  // Without HOME the folder is placed under the working directory.
  std::filesystem::path base = home ? home : ".";
#ifdef __APPLE__
  return base / "Library" / "Logs" / "QuorvelApp";
#else
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path state_dir =
      (state && *state) ? std::filesystem::path(state) : base / ".local" / "state";
  return state_dir / "QuorvelApp" / "log";
#endif
}

void init_logging() { init_logging(user_log_dir()); }

void init_logging(const std::filesystem::path& log_dir) {
  auto& r = root();
  spdlog::sink_ptr file_sink;
  // The file is opened before the lock is taken, so disk work does not hold up get_logger. If the
  // constructor throws, file_sink stays null and is left out below.
  try {
    // One day per file, with seven rotated files kept beside the current one.
    file_sink = std::make_shared<QuorvelTimedRotatingFileHandler>(log_dir / "quorvel.log", "D", 1, 7);
    file_sink->set_level(spdlog::level::info);
  } catch (const std::exception& e) {
    // The program still runs; its records go to standard output only.
    std::fprintf(stderr, "WARNING: logging to standard output only: %s\n", e.what());
  }
  {
    std::lock_guard lock(r.mutex);
    // Standard output, then the file, then any sink added before (crash reports, tests).
    std::vector<spdlog::sink_ptr> sinks{r.std_sink};
    if (file_sink) sinks.push_back(file_sink);
    sinks.insert(sinks.end(), r.extra.begin(), r.extra.end());
    r.file_sink = file_sink;
    // Replaces the whole list, so a second call swaps the earlier file sink for the new one and
    // does not write each record twice.
    r.sinks->set_sinks(std::move(sinks));
  }
  // Must stay outside the block above: set_root_level locks the same non-recursive mutex.
  set_root_level(spdlog::level::info);
}

void add_root_sink(const spdlog::sink_ptr& sink) {
  auto& r = root();
  std::lock_guard lock(r.mutex);
  // Stored twice on purpose: the distributor uses it from now on, and extra lets it survive the
  // next init_logging.
  r.extra.push_back(sink);
  r.sinks->add_sink(sink);
}

void remove_root_sink(const spdlog::sink_ptr& sink) {
  auto& r = root();
  std::lock_guard lock(r.mutex);
  std::erase(r.extra, sink);
  r.sinks->remove_sink(sink);
}

namespace {
thread_local std::exception_ptr record_exception;
}  // namespace

// Nested scopes act as a stack: with A and then B alive, current() gives B, and A again once B is
// gone. This needs destruction in reverse order on the thread that created them.
ScopedRecordException::ScopedRecordException(std::exception_ptr exc)
    : _previous(std::move(record_exception)) {
  record_exception = std::move(exc);
}

ScopedRecordException::~ScopedRecordException() { record_exception = std::move(_previous); }

std::exception_ptr ScopedRecordException::current() { return record_exception; }

}  // namespace quorvel
