/*
 * Appends formatted records to a file and, once a deadline has passed, renames that file with a
 * date suffix and starts a new one. The deadline is checked only when a record arrives, so a quiet
 * program rotates late, at its next record. The base sink calls sink_it_ and flush_ with its mutex
 * held, and that mutex guards the stream and the deadline. Construction throws on bad arguments or
 * a file that cannot be opened; later failures are reported on standard error and the program goes
 * on.
 */
#include "foundation/rotating_file_handler.h"

#include <spdlog/details/log_msg.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "foundation/errors.h"
#include "foundation/log.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

std::tm to_tm(long long t, bool utc) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (utc)
    gmtime_r(&tt, &tm);
  else
    localtime_r(&tt, &tm);
  return tm;
}

// "YYYY-MM-DD" and the like: digits where the suffix pattern has conversions.
bool matches_suffix(const std::string& ext, const std::string& suffix_example) {
  // Compares shape, not value: against "1970-01-01" any ten characters with digits and dashes in
  // the same places match, while "old" or "1.gz" does not.
  if (ext.size() != suffix_example.size()) return false;
  for (size_t i = 0; i < ext.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(suffix_example[i])) != 0;
    if (digit != (std::isdigit(static_cast<unsigned char>(ext[i])) != 0)) return false;
    if (!digit && ext[i] != suffix_example[i]) return false;
  }
  return true;
}

// Writes to standard error and not to a logger, because such a record would come back to this sink
// while its mutex is still held.
void report(const std::string& text) { std::fprintf(stderr, "--- Logging error ---\n%s\n", text.c_str()); }

}  // namespace

// The path is made absolute here, so a later change of the working directory does not move the
// log.
QuorvelTimedRotatingFileHandler::QuorvelTimedRotatingFileHandler(fs::path filename, std::string when,
                                                                 int interval, int backupCount, bool delay,
                                                                 bool utc, Clock clock)
    : _filename(fs::absolute(std::move(filename))),
      _backup_count(backupCount),
      _delay(delay),
      _utc(utc),
      _clock(std::move(clock)) {
  set_formatter(make_line_formatter());
  std::string unit = when;
  std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return std::toupper(c); });
  long long unit_seconds;
  if (unit == "S") {
    unit_seconds = 1;
    _suffix = "%Y-%m-%d_%H-%M-%S";
  } else if (unit == "M") {
    unit_seconds = 60;
    _suffix = "%Y-%m-%d_%H-%M";
  } else if (unit == "H") {
    unit_seconds = 3600;
    _suffix = "%Y-%m-%d_%H";
  } else if (unit == "D") {
    unit_seconds = 86400;
    _suffix = "%Y-%m-%d";
  } else {
    throw ValueError("Invalid rollover interval specified: " + when);
  }
  // A period of zero or less would put the deadline in the past and rotate on every record.
  if (interval < 1) throw ValueError("Invalid rollover interval: " + std::to_string(interval));
  // For example "H" with interval 6 gives 3600 * 6 = 21600 seconds. The product is a long long
  // because 86400 times a large interval exceeds an int.
  _period = unit_seconds * interval;

  std::error_code ec;
  fs::create_directories(_filename.parent_path(), ec);
  if (ec)
    throw OSError("cannot create the log folder " + _filename.parent_path().string() + ": " + ec.message());

  struct stat st {};
  // An existing file counts from its last write, a new one from now. With a daily period, a file
  // last written two days ago is already due and rotates at the first record. The deadline is that
  // time plus the period, not midnight.
  long long t = (::stat(_filename.c_str(), &st) == 0) ? static_cast<long long>(st.st_mtime) : now_seconds();
  _rollover_at = compute_rollover(t);
  if (!_delay) {
    open_stream();
    if (!_stream)
      throw OSError("cannot open the log file " + _filename.string() + ": " + std::strerror(errno));
  }
}

QuorvelTimedRotatingFileHandler::~QuorvelTimedRotatingFileHandler() {
  if (_stream) std::fclose(_stream);
}

long long QuorvelTimedRotatingFileHandler::rollover_at() {
  // Takes the base sink's mutex, since a record on another thread may be moving the deadline.
  std::lock_guard lock(mutex_);
  return _rollover_at;
}

long long QuorvelTimedRotatingFileHandler::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(_clock().time_since_epoch()).count();
}

// On failure the stream stays null with errno set; the constructor and sink_it_ test for that.
void QuorvelTimedRotatingFileHandler::open_stream() { _stream = std::fopen(_filename.c_str(), "ab"); }

std::vector<fs::path> QuorvelTimedRotatingFileHandler::files_to_delete() const {
  std::vector<fs::path> rotated;
  const std::string prefix = _filename.filename().string() + ".";
  // Formats the epoch with the suffix pattern to get a sample such as "1970-01-01", whose length
  // and digit places then identify rotated files.
  std::string example(64, '\0');
  std::tm tm = to_tm(0, true);
  example.resize(std::strftime(example.data(), example.size(), _suffix.c_str(), &tm));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(_filename.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    if (matches_suffix(name.substr(prefix.size()), example)) rotated.push_back(entry.path());
  }
  // The suffixes have fixed width and run from year down to the smallest unit, so alphabetical
  // order is also order of age.
  std::sort(rotated.begin(), rotated.end());
  if (rotated.size() <= static_cast<size_t>(_backup_count)) return {};
  // Keeps the oldest names in the list for deletion: nine rotated files with a backup count of 7
  // leave the first two.
  rotated.resize(rotated.size() - static_cast<size_t>(_backup_count));
  return rotated;
}

void QuorvelTimedRotatingFileHandler::do_rollover() {
  if (_stream) {
    // Closed before the rename, because an open stream would follow the file and keep writing to
    // it under its new name.
    std::fclose(_stream);
    _stream = nullptr;
  }
  long long current = now_seconds();
  // The file is named after the start of its period, not after the moment of rotation.
  long long t = _rollover_at - _period;
  std::tm then = to_tm(t, _utc);
  if (!_utc) {
    int dst_now = to_tm(current, false).tm_isdst > 0;
    int dst_then = then.tm_isdst > 0;
    // Keeps the wall-clock time across a daylight saving change. A daily deadline of 00:30 summer
    // time less 86400 seconds can be 23:30 winter time two dates back; adding 3600 gives 00:30 on
    // the previous date.
    if (dst_now != dst_then) then = to_tm(t + (dst_now ? 3600 : -3600), false);
  }
  char date[64];
  size_t len = std::strftime(date, sizeof date, _suffix.c_str(), &then);
  fs::path rotated = _filename;
  rotated += "." + std::string(date, len);

  std::error_code ec;
  fs::remove(rotated, ec);
  if (fs::exists(_filename, ec)) {
    fs::rename(_filename, rotated, ec);
    // After a failed rename the same file is opened again for appending, so its records stay, and
    // the next try comes one period later.
    if (ec) report("cannot rotate " + _filename.string() + " to " + rotated.string() + ": " + ec.message());
  }
  // A count of zero keeps every rotated file.
  if (_backup_count > 0) {
    for (const auto& old : files_to_delete()) fs::remove(old, ec);
  }
  if (!_delay) open_stream();
  // Counts from now and not from the old deadline, so a long silence causes one rotation: with
  // period 10 and deadline 100, a record at 135 sets the next deadline to 145.
  _rollover_at = compute_rollover(current);
}

void QuorvelTimedRotatingFileHandler::sink_it_(const spdlog::details::log_msg& msg) {
  try {
    if (now_seconds() >= _rollover_at) do_rollover();
    // Opens the file for the first record when delay is set, and tries again on each record after
    // a failed open.
    if (!_stream) open_stream();
    if (!_stream) {
      report("cannot open the log file " + _filename.string() + ": " + std::strerror(errno) +
             "; the record is dropped");
      return;
    }
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (std::fwrite(line.data(), 1, line.size(), _stream) != line.size() || std::fflush(_stream) != 0) {
      report("cannot write to the log file " + _filename.string() + ": " + std::strerror(errno));
      // The stream's error mark stays set until cleared; the next record is then tried on the same
      // stream.
      std::clearerr(_stream);
    }
  } catch (const std::exception& e) {
    report(std::string("a log record could not be written: ") + e.what());
  }
}

void QuorvelTimedRotatingFileHandler::flush_() {
  if (_stream) std::fflush(_stream);
}

}  // namespace quorvel
