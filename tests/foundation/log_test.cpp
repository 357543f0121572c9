/*
 * Tests the log file handler, the setup done by init_logging and the choice of the log folder. The
 * rotation tests mostly follow one path: prepare files in a private folder, date quorvel.log
 * through its modification time, build a handler with a fake clock, write a record, then look at
 * the file names and contents. The time zone has to be set before local times are computed, and
 * the file dated before the handler is built, because the expected due time counts from that date.
 */
#include "foundation/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "foundation/rotating_file_handler.h"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// Binary mode hands back the exact bytes, line ends included.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Backdates a log file, which makes it look like the leftover of an earlier run.
void set_mtime(const fs::path& p, long long t) {
  utimbuf times{static_cast<time_t>(t), static_cast<time_t>(t)};
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

// Seconds since the epoch of a local date and time.
long long local_time(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // A negative value lets mktime work out from the zone rules whether daylight saving time
  // applies, which the Berlin test needs.
  tm.tm_isdst = -1;
  return static_cast<long long>(std::mktime(&tm));
}

// A clock the test moves by hand, so a day passes without waiting. The returned function holds its
// own share of the atomic value: set() reaches a handler that already has the function, and the
// value stays alive as long as that function does.
class FakeClock {
 public:
  explicit FakeClock(long long start) : _now(std::make_shared<std::atomic<long long>>(start)) {}
  QuorvelTimedRotatingFileHandler::Clock fn() const {
    auto now = _now;
    return [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now->load())); };
  }
  void set(long long t) { _now->store(t); }
  long long now() const { return _now->load(); }

 private:
  std::shared_ptr<std::atomic<long long>> _now;
};

// Gives each test its own folder path and a known time zone, and undoes both afterwards.
class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // TZ belongs to the whole process. Unset and empty are kept apart, so TearDown can restore
    // exactly what was there.
    _saved_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
    set_tz("UTC");
    const char* base = std::getenv("QUORVEL_TEST_TMP");
    // Process id and test name make the path differ between tests and between processes running
    // side by side. The folder is removed but not created here, so some tests can check that the
    // code under test creates it.
    dir = fs::path(base ? base : fs::temp_directory_path().c_str()) /
          ("log-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override {
    fs::remove_all(dir);
    if (_saved_tz)
      setenv("TZ", _saved_tz->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void set_tz(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library reread TZ, so later local time conversions use the new zone.
    tzset();
  }

  // A logger writing only to the handler, so the test sees exactly its own records.
  std::shared_ptr<spdlog::logger> logger_for(const std::shared_ptr<QuorvelTimedRotatingFileHandler>& h,
                                             const std::string& name = "audio.frontend") {
    auto lg = std::make_shared<spdlog::logger>(name, h);
    // Lets records of every level through, so that filtering is left to the handler.
    lg->set_level(spdlog::level::trace);
    return lg;
  }

  std::vector<std::string> rotated_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      auto n = e.path().filename().string();
      // The trailing dot leaves out the active quorvel.log but lets in anything else with the
      // prefix, such as quorvel.log.old.
      if (n.rfind("quorvel.log.", 0) == 0) names.push_back(n);
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir;

 private:
  std::optional<std::string> _saved_tz;
};

}  // namespace

TEST_F(LogFiles, LineFormat) {
  set_tz("Asia/Kathmandu");  // +05:45: a local time that no UTC rendering could match
  auto handler = std::make_shared<QuorvelTimedRotatingFileHandler>(dir / "quorvel.log", "D", 1, 7);
  handler->set_level(spdlog::level::trace);
  auto lg = logger_for(handler, "aiortc.rtcrtpreceiver");
  std::time_t before = std::time(nullptr);
  // Holds the line of the first logging call below. The loop expects record i at debug_line + i,
  // so the five calls must stay on consecutive lines with nothing put between them.
  int debug_line = __LINE__ + 1;
  QLOG_DEBUG(lg, "d {}", 1);
  QLOG_INFO(lg, "i");
  QLOG_WARNING(lg, "w {} {}", "x", 2.5);
  QLOG_ERROR(lg, "e\nsecond line");
  QLOG_CRITICAL(lg, "c ws?token=eyJ.secret");
  lg->info("no call site");
  auto text = read_file(dir / "quorvel.log");
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  // Six records give seven lines, because the error message contains a line break.
  ASSERT_EQ(all.size(), 7u) << text;
  // The groups are the time to the second, the level, the source line and the message; the
  // milliseconds are matched but not captured.
  const std::regex format(
      R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}),\d{3} - ([A-Z]+) - aiortc\.rtcrtpreceiver:(\d+) - (.*)$)");
  const char* levels[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
  // The fourth entry is just the first line of its message, and the fifth shows the token's value
  // replaced by asterisks.
  const char* messages[] = {"d 1", "i", "w x 2.5", "e", "c ws?token=***"};
  // Index into the lines, separate from the record index i: it moves one extra step past "second
  // line", so record 4 is found in all[5].
  size_t at = 0;
  for (int i = 0; i < 5; ++i, ++at) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(all[at], m, format)) << all[at];
    EXPECT_EQ(m[2], levels[i]);
    EXPECT_EQ(std::stoi(m[3]), debug_line + i);
    EXPECT_EQ(m[4], messages[i]);
    if (i == 0) {
      std::tm tm{};
      localtime_r(&before, &tm);
      char expected[32];
      // Stops at the minute, 16 characters such as "2026-06-10 12:00", so a second passing between
      // the two clock readings does no harm.
      std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M", &tm);
      EXPECT_EQ(m[1].str().substr(0, 16), expected);
    }
    if (i == 3) {
      EXPECT_EQ(all[++at], "second line");
    }
  }
  EXPECT_TRUE(std::regex_match(all[6], std::regex(R"(.* - INFO - aiortc\.rtcrtpreceiver:0 - no call site$)")))
      << all[6];
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(LogFiles, FirstRunCreatesTheFolderWithItsParentsAndTheFile) {
  auto path = dir / "state" / "QuorvelApp" / "log" / "quorvel.log";
  // No record is written: constructing the handler is enough to create the folders and the file.
  QuorvelTimedRotatingFileHandler handler(path, "D", 1, 7);
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST_F(LogFiles, AFileOlderThanADayIsRotatedOnTheFirstRecord) {
  fs::create_directories(dir);
  long long now = local_time(2026, 6, 10, 12, 0);
  std::ofstream(dir / "quorvel.log") << "old run\n";
  // Last written on the 8th at 12:00, so the rotation was due on the 9th at 12:00, a day before
  // the fake present.
  set_mtime(dir / "quorvel.log", now - 2 * 86400);  // 2026-06-08
  FakeClock clock(now);
  auto handler = std::make_shared<QuorvelTimedRotatingFileHandler>(dir / "quorvel.log", "D", 1, 7, false,
                                                                   false, clock.fn());
  EXPECT_EQ(handler->rollover_at(), now - 86400);
  EXPECT_EQ(rotated_names().size(), 0u);  // only a record rotates
  QLOG_INFO(logger_for(handler), "new run");
  // The name carries the day before the due time: due on the 9th, named for the 8th.
  EXPECT_EQ(rotated_names(), std::vector<std::string>{"quorvel.log.2026-06-08"});
  EXPECT_EQ(read_file(dir / "quorvel.log.2026-06-08"), "old run\n");
  EXPECT_NE(read_file(dir / "quorvel.log").find("new run"), std::string::npos);
  // The next rotation counts from the fake present, not from the missed due time, so the skipped
  // day causes no second rotation.
  EXPECT_EQ(handler->rollover_at(), now + 86400);
}

TEST_F(LogFiles, EachRunAppendsAndRotatesADayAfterTheFileWasLastWritten) {
  fs::create_directories(dir);
  long long start = local_time(2026, 6, 10, 12, 0);
  std::ofstream(dir / "quorvel.log") << "earlier\n";
  // Written at 11:00 on the 10th, so the rotation falls due at 11:00 on the 11th, whatever time
  // the handler started.
  set_mtime(dir / "quorvel.log", start - 3600);
  FakeClock clock(start);
  auto handler = std::make_shared<QuorvelTimedRotatingFileHandler>(dir / "quorvel.log", "D", 1, 7, false,
                                                                   false, clock.fn());
  auto lg = logger_for(handler);
  QLOG_INFO(lg, "one");
  EXPECT_TRUE(rotated_names().empty());
  // One second before the due time, 10:59:59 on the 11th, the record still goes into the old file;
  // at exactly 11:00:00 the next one rotates first.
  clock.set(start - 3600 + 86400 - 1);
  QLOG_INFO(lg, "two");
  EXPECT_TRUE(rotated_names().empty());
  clock.set(start - 3600 + 86400);
  QLOG_INFO(lg, "three");
  EXPECT_EQ(rotated_names(), std::vector<std::string>{"quorvel.log.2026-06-10"});
  auto rotated = read_file(dir / "quorvel.log.2026-06-10");
  // The content from before this run is still at the front, so the handler appended to the file
  // rather than truncating it.
  EXPECT_EQ(rotated.substr(0, 8), "earlier\n");
  EXPECT_NE(rotated.find("two"), std::string::npos);
  EXPECT_EQ(read_file(dir / "quorvel.log").find("two"), std::string::npos);
  EXPECT_EQ(handler->rollover_at(), clock.now() + 86400);
}

TEST_F(LogFiles, AnEighthRotatedFileDeletesTheOldest) {
  fs::create_directories(dir);
  // Seven dated files, from the 1st to the 7th, fill the limit of 7 given to the handler.
  for (int d = 1; d <= 7; ++d) std::ofstream(dir / ("quorvel.log.2026-01-0" + std::to_string(d))) << d;
  std::ofstream(dir / "quorvel.log.old") << "not a rotated file";
  std::ofstream(dir / "other.txt") << "x";
  std::ofstream(dir / "quorvel.log") << "day 9\n";
  long long now = local_time(2026, 1, 12, 8, 0);
  // Rotating this file adds the 9th as an eighth dated file, so the 1st has to go.
  set_mtime(dir / "quorvel.log", local_time(2026, 1, 9, 8, 0));
  FakeClock clock(now);
  auto handler = std::make_shared<QuorvelTimedRotatingFileHandler>(dir / "quorvel.log", "D", 1, 7, false,
                                                                   false, clock.fn());
  QLOG_INFO(logger_for(handler), "r");
  // quorvel.log.old passes the name filter of rotated_names() but has no date suffix, so it
  // neither counts towards the seven nor gets deleted.
  EXPECT_EQ(rotated_names(), (std::vector<std::string>{"quorvel.log.2026-01-02", "quorvel.log.2026-01-03",
                                                       "quorvel.log.2026-01-04", "quorvel.log.2026-01-05",
                                                       "quorvel.log.2026-01-06", "quorvel.log.2026-01-07",
                                                       "quorvel.log.2026-01-09", "quorvel.log.old"}));
  EXPECT_TRUE(fs::exists(dir / "other.txt"));
}

TEST_F(LogFiles, ARotationToAnExistingDateReplacesThatFile) {
  fs::create_directories(dir);
  std::ofstream(dir / "quorvel.log.2026-03-05") << "stale";
  std::ofstream(dir / "quorvel.log") << "fresh\n";
  long long now = local_time(2026, 3, 7, 9, 0);
  // Due on the 6th at 10:00 and overdue by the 7th at 9:00, so the file is named for the 5th, a
  // name already taken by the stale one.
  set_mtime(dir / "quorvel.log", local_time(2026, 3, 5, 10, 0));
  FakeClock clock(now);
  auto handler = std::make_shared<QuorvelTimedRotatingFileHandler>(dir / "quorvel.log", "D", 1, 7, false,
                                                                   false, clock.fn());
  QLOG_INFO(logger_for(handler), "r");
  EXPECT_EQ(read_file(dir / "quorvel.log.2026-03-05"), "fresh\n");
  EXPECT_EQ(rotated_names().size(), 1u);
}

TEST_F(LogFiles, RotatedNameMovesAnHourWhenDaylightSavingTimeBeganSince) {
  set_tz("Europe/Berlin");  // summer time from 2026-03-29 02:00
  fs::create_directories(dir);
  std::ofstream(dir / "quorvel.log") << "x\n";
  long long then = local_time(2026, 3, 28, 23, 30);  // winter time
  set_mtime(dir / "quorvel.log", then);
  // Exactly 86400 seconds later is 00:30 on the 30th in local time, since that night lost an hour.
  // This is also the moment the rotation falls due.
  FakeClock clock(then + 86400);  // summer time now
  auto handler = std::make_shared<QuorvelTimedRotatingFileHandler>(dir / "quorvel.log", "D", 1, 7, false,
                                                                   false, clock.fn());
  QLOG_INFO(logger_for(handler), "r");
  // One hour later than 23:30 on the 28th is the 29th.
  EXPECT_EQ(rotated_names(), std::vector<std::string>{"quorvel.log.2026-03-29"});
}

TEST_F(LogFiles, ARecordThatCannotBeWrittenIsReportedAndDroppedAndLaterRecordsAreWritten) {
  FakeClock clock(local_time(2026, 6, 10, 12, 0));
  auto handler = std::make_shared<QuorvelTimedRotatingFileHandler>(dir / "quorvel.log", "D", 1, 7, false,
                                                                   false, clock.fn());
  auto lg = logger_for(handler);
  // The handler's constructor has already made the folder and opened the file; now both disappear
  // beneath it.
  fs::remove_all(dir);
  clock.set(clock.now() + 86400);  // the rotation has to reopen the file in a folder that is gone
  ::testing::internal::CaptureStderr();
  QLOG_INFO(lg, "lost");
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot open the log file"), std::string::npos) << err;
  // With the folder back, the same handler has to open the file again by itself, without being
  // rebuilt.
  fs::create_directories(dir);
  QLOG_INFO(lg, "kept");
  auto text = read_file(dir / "quorvel.log");
  EXPECT_NE(text.find("kept"), std::string::npos);
  EXPECT_EQ(text.find("lost"), std::string::npos);
}

TEST_F(LogFiles, RecordsFromManyThreadsAreWholeLines) {
  // Goes through the shared setup instead of a private handler, so that eight loggers write to the
  // same file.
  init_logging(dir);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      auto lg = get_logger("thread." + std::to_string(t));
      // The 100 extra characters make each line long, so that writes mixed into each other would
      // break the pattern below.
      for (int i = 0; i < 200; ++i) QLOG_INFO(lg, "record {} of thread {} {}", i, t, std::string(100, 'x'));
    });
  for (auto& th : threads) th.join();
  std::istringstream lines(read_file(dir / "quorvel.log"));
  std::string line;
  // Anchored at both ends: a line holding parts of two records cannot match. The count of 1600
  // then shows that none was lost.
  const std::regex whole(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - INFO - thread\.\d:\d+ - record \d+ of thread \d x{100}$)");
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(count, 8 * 200);
}

TEST_F(LogFiles, InitLoggingWritesEveryLoggerToStandardOutputAndTheFileAtInfo) {
  // Created before init_logging on purpose: a logger obtained early must still reach the outputs
  // set up later.
  auto early = get_logger("module.loaded.early");
  init_logging(dir / "a" / "b");
  auto late = get_logger("module.loaded.late");
  ::testing::internal::CaptureStdout();
  QLOG_INFO(early, "early info");
  QLOG_DEBUG(late, "late debug");
  QLOG_WARNING(late, "late warning");
  auto out = ::testing::internal::GetCapturedStdout();
  auto file = read_file(dir / "a" / "b" / "quorvel.log");
  // Both outputs have to hold the same two records and leave out the debug one.
  for (const auto& text : {out, file}) {
    EXPECT_NE(text.find(" - INFO - module.loaded.early:"), std::string::npos) << text;
    EXPECT_NE(text.find(" - WARNING - module.loaded.late:"), std::string::npos) << text;
    EXPECT_EQ(text.find("late debug"), std::string::npos) << text;
  }
  EXPECT_EQ(root_level(), spdlog::level::info);
  // The level applies to the logger itself, so a debug record is turned down before it reaches an
  // output.
  EXPECT_FALSE(late->should_log(spdlog::level::debug));
}

TEST_F(LogFiles, InitLoggingWithAFolderThatCannotBeMadeWarnsAndKeepsStandardOutput) {
  fs::create_directories(dir);
  // A regular file stands where a parent folder would be needed, so creating "log" beneath it must
  // fail whatever the user's permissions.
  std::ofstream(dir / "plain-file") << "x";
  ::testing::internal::CaptureStderr();
  // A log folder that cannot be made must not stop the program: the call returns, warns on
  // standard error and leaves standard output working.
  EXPECT_NO_THROW(init_logging(dir / "plain-file" / "log"));
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("standard output only"), std::string::npos) << err;
  ::testing::internal::CaptureStdout();
  QLOG_ERROR(get_logger("still.works"), "to stdout");
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" - ERROR - still.works:"), std::string::npos) << out;
}

TEST(UserLogDir, FollowsThePlatformRule) {
  const char* old_state = std::getenv("XDG_STATE_HOME");
  // Copied before the variable is changed, because the pointer from getenv may no longer be valid
  // after that. From then on old_state just tells whether it was set.
  std::string saved = old_state ? old_state : "";
  unsetenv("XDG_STATE_HOME");
  auto home = fs::path(std::getenv("HOME"));
#ifdef __APPLE__
  EXPECT_EQ(user_log_dir(), home / "Library" / "Logs" / "QuorvelApp");
#else
  EXPECT_EQ(user_log_dir(), home / ".local" / "state" / "QuorvelApp" / "log");
  // With the variable set, its folder replaces .local/state under the home folder, while the
  // QuorvelApp/log part stays the same.
  setenv("XDG_STATE_HOME", "/tmp/st", 1);
  EXPECT_EQ(user_log_dir(), fs::path("/tmp/st/QuorvelApp/log"));
#endif
  // Puts the variable back, or removes it if it was unset, since the environment is shared with
  // the other tests in this process.
  if (old_state)
    setenv("XDG_STATE_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_STATE_HOME");
}
