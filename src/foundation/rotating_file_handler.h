// The log file sink: appends records to one file and rotates it by time, keeping a fixed
// number of old files named "<file>.YYYY-MM-DD" (for daily rotation).
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel {

class QuorvelTimedRotatingFileHandler : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // when: "S", "M", "H" or "D" (case-insensitive) times interval is the period. Creates the
  // folder of filename with its missing parents and, unless delay, opens the file for
  // appending; throws OSError when either fails. utc: rotation dates in UTC, else local.
  explicit QuorvelTimedRotatingFileHandler(std::filesystem::path filename, std::string when = "h",
                                           int interval = 1, int backupCount = 0, bool delay = false,
                                           bool utc = false, Clock clock = &std::chrono::system_clock::now);
  ~QuorvelTimedRotatingFileHandler() override;

  // Seconds since the epoch at which the next record rotates the file.
  long long rollover_at();
  const std::filesystem::path& filename() const { return _filename; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  long long now_seconds() const;
  long long compute_rollover(long long t) const { return t + _period; }
  void open_stream();
  void do_rollover();
  std::vector<std::filesystem::path> files_to_delete() const;

  std::filesystem::path _filename;
  std::string _suffix;
  long long _period;
  int _backup_count;
  bool _delay;
  bool _utc;
  Clock _clock;
  std::FILE* _stream = nullptr;
  long long _rollover_at;
};

}  // namespace quorvel
