// Logging: one spdlog logger per dotted module name ("audio.frontend", "aiortc.rtcrtpreceiver"),
// all writing to the root sinks. Before init_logging the root prints to standard output;
// init_logging gives it standard output and the daily rotating "quorvel.log".
#pragma once

#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/errors.h"

namespace quorvel {

// The logger of one module. Created on first use; safe from any thread. Its level is the root
// level unless set on the logger itself (until the next set_root_level).
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Installs standard output and the file "quorvel.log" in user_log_dir() (or in log_dir) as the
// root sinks, both at INFO, and sets the root level to INFO. Existing loggers keep working.
// Never fails: when the folder or the file cannot be made it warns on standard error and logs
// to standard output only.
void init_logging();
void init_logging(const std::filesystem::path& log_dir);

// The per-user log folder: Linux $XDG_STATE_HOME/QuorvelApp/log (default
// ~/.local/state/QuorvelApp/log), macOS ~/Library/Logs/QuorvelApp.
std::filesystem::path user_log_dir();

// The level of every logger that has none of its own.
void set_root_level(spdlog::level::level_enum level);
spdlog::level::level_enum root_level();

// Further root sinks (the crash reporter's, a test's). Records reach them with the level of
// their logger; a sink filters by its own level.
void add_root_sink(const spdlog::sink_ptr& sink);
void remove_root_sink(const spdlog::sink_ptr& sink);

// The line format "%(asctime)s - %(levelname)s - %(name)s:%(lineno)d - %(message)s" with the
// message scrubbed of secrets, for sinks of our own.
std::unique_ptr<spdlog::formatter> make_line_formatter();

// Upper-case level name as shown in the log ("WARNING", "CRITICAL").
const char* level_name(spdlog::level::level_enum level);

// Attaches a failure to the records this thread logs while the object lives (the record's
// exception information, as the crash reporter reads it).
class ScopedRecordException {
 public:
  explicit ScopedRecordException(std::exception_ptr exc);
  ~ScopedRecordException();
  ScopedRecordException(const ScopedRecordException&) = delete;
  ScopedRecordException& operator=(const ScopedRecordException&) = delete;
  // The failure attached to the record being logged on this thread, or none.
  static std::exception_ptr current();

 private:
  std::exception_ptr _previous;
};

}  // namespace quorvel

// Call-site line numbers go into the record ("name:lineno"), so log through these.
#define QLOG_DEBUG(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::debug, __VA_ARGS__)
#define QLOG_INFO(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::info, __VA_ARGS__)
#define QLOG_WARNING(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::warn, __VA_ARGS__)
#define QLOG_ERROR(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::err, __VA_ARGS__)
#define QLOG_CRITICAL(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::critical, __VA_ARGS__)
// An ERROR record that carries the failure exc: the message, then the failure's trace.
#define QLOG_EXCEPTION(logger, exc, ...)                                                 \
  do {                                                                                   \
    ::quorvel::ScopedRecordException quorvel_record_exception_(exc);                     \
    QLOG_ERROR(logger, "{}\n{}", fmt::format(__VA_ARGS__), ::quorvel::error_trace(exc)); \
  } while (0)
