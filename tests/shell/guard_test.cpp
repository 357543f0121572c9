// The single-instance guard across real processes of the program.
#include <gtest/gtest.h>

#include <vector>

#include "shell/program_process.h"

using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

const QString program = QString(QUORVEL_PROGRAM);
// The doubled backslash leaves a literal backslash and n in the text, so the whole warning is
// expected on one line; wait_for_line splits at real newlines and could not return it otherwise.
const QString warning_line =
    "warning box: Warning: The application is already running.\\nYou can only run one instance of the application.";
const QStringList answer_box = {"QUORVEL_TEST_ANSWER_BOX_MS=0"};
// Long enough that the first instance is still up when the test ends it.
const QStringList stay_open = {"QUORVEL_TEST_CLOSE_MS=120000"};
constexpr auto start_timeout = 30s;

}  // namespace

TEST(Guard, SecondAndThirdStartsWarnWhileTheFirstKeepsRunning) {
  // The keys are declared before the instances so that they are destroyed after them: the folder
  // and its System V objects go once the children have ended.
  InstanceKeys keys;
  ProgramInstance first(program, keys, stay_open);
  // The others start after the first has reported its window, so which instance wins is settled
  // beforehand.
  ASSERT_TRUE(first.wait_for_line("root window shown:", start_timeout)) << first.standard_error().toStdString();
  for (int start = 2; start <= 3; ++start) {
    SCOPED_TRACE(start);
    ProgramInstance next(program, keys, answer_box);
    const auto line = next.wait_for_line("warning box:", start_timeout);
    ASSERT_TRUE(line) << next.standard_error().toStdString();
    EXPECT_EQ(*line, warning_line);
    // The box's value: its OK button (QMessageBox::Ok, 0x400), as the process status sees it.
    EXPECT_EQ(next.wait_exit(start_timeout), 0x400 & 0xff);
    // wait_exit has already drained the pipe, so this count covers everything the child wrote.
    EXPECT_EQ(next.standard_error().count("root window shown"), 0);
    EXPECT_TRUE(first.running());
  }
  // Both warned starts have exited by now, so the one attachment left belongs to the first
  // instance. A value of 2 or 3 would mean that another process still holds the marker.
  EXPECT_EQ(keys.marker_attach_count(), 1);
  first.terminate();
}

TEST(Guard, StartAfterAKilledInstanceRunsNormally) {
  InstanceKeys keys;
  {
    ProgramInstance killed(program, keys, stay_open);
    ASSERT_TRUE(killed.wait_for_line("root window shown:", start_timeout)) << killed.standard_error().toStdString();
    killed.kill_hard();
  }
  // The killed instance's marker is still there, held by nobody.
  ASSERT_EQ(keys.marker_attach_count(), 0);

  ProgramInstance next(program, keys, {"QUORVEL_TEST_CLOSE_MS=0", "QUORVEL_TEST_ANSWER_BOX_MS=0"});
  EXPECT_TRUE(next.wait_for_line("root window shown: stackWindow", start_timeout))
      << next.standard_error().toStdString();
  EXPECT_EQ(next.wait_exit(start_timeout), 0);
  // The exit code cannot tell this run from a refused one, since 0x400 & 0xff is 0 as well; the
  // missing warning text does.
  EXPECT_EQ(next.standard_error().count("warning box"), 0);
  // A clean end removes the marker with its last holder.
  EXPECT_EQ(keys.marker_attach_count(), std::nullopt);
}

TEST(Guard, OfThreeStartsAtTheSameMomentExactlyOneRuns) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Fresh keys for each round keep one round's marker from affecting the next.
    InstanceKeys keys;
    std::vector<std::unique_ptr<ProgramInstance>> starts;
    // Which start will win is unknown here, so each gets both settings: the one the losers need to
    // leave their box and the one that keeps the winner up.
    for (int i = 0; i < 3; ++i) starts.push_back(std::make_unique<ProgramInstance>(program, keys, answer_box + stay_open));
    int warned = 0;
    ProgramInstance* running = nullptr;
    for (auto& start : starts) {
      // Either prefix ends the wait, so each start is sorted by what it reported and the loop does
      // not depend on the order in which they finish.
      const auto line = start->wait_for_line({"warning box:", "root window shown:"}, start_timeout);
      ASSERT_TRUE(line) << start->standard_error().toStdString();
      if (line->startsWith("warning box:")) {
        ++warned;
        EXPECT_EQ(start->wait_exit(start_timeout), 0x400 & 0xff);
      } else {
        EXPECT_EQ(running, nullptr) << "a second instance runs";
        running = start.get();
      }
    }
    EXPECT_EQ(warned, 2);
    ASSERT_NE(running, nullptr);
    EXPECT_TRUE(running->running());
    running->terminate();
  }
}
