// Records what reaches the root sinks while a test runs.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"

namespace quorvel::testing {

struct Record {
  std::string logger;
  spdlog::level::level_enum level;
  std::string message;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> records() {
    // The same mutex that base_sink holds while it calls sink_it_, so the copy is consistent.
    // sink_it_ must not lock it again, since std::mutex is not recursive.
    std::lock_guard lock(mutex_);
    return _records;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // log_msg merely refers to the name and text, so both are copied into strings that outlive the
    // call. The payload is the message without the pattern's time and level.
    _records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Record> _records;
};

// Adds a capture sink for its lifetime.
class LogCapture {
 public:
  LogCapture() : sink(std::make_shared<CaptureSink>()) { add_root_sink(sink); }
  ~LogCapture() { remove_root_sink(sink); }
  std::vector<Record> records() { return sink->records(); }
  // Keeps the records whose logger name matches exactly, in the order they arrived.
  std::vector<Record> of(const std::string& logger) {
    std::vector<Record> out;
    for (auto& r : records())
      if (r.logger == logger) out.push_back(r);
    return out;
  }
  std::shared_ptr<CaptureSink> sink;
};

}  // namespace quorvel::testing
