// Logging: one spdlog logger per dotted module name ("audio.frontend", "aiortc.rtcrtpreceiver"),
// all writing to the root sinks that init_logging installs.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace quorvel {

// The logger of one module. Created on first use; safe from any thread. Its level follows
// the root level unless set on the logger itself.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

}  // namespace quorvel

// Call-site line numbers go into the record ("name:lineno"), so log through these.
#define QLOG_DEBUG(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::debug, __VA_ARGS__)
#define QLOG_INFO(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::info, __VA_ARGS__)
#define QLOG_WARNING(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::warn, __VA_ARGS__)
#define QLOG_ERROR(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::err, __VA_ARGS__)
#define QLOG_CRITICAL(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::critical, __VA_ARGS__)
