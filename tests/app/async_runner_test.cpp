/*
 * Checks how the runner moves work and results between threads. Work runs on a worker, its value
 * or exception travels back as a RunResult, and the callback runs on the GUI thread once the event
 * loop is driven by wait_until or processEvents. Variables that a test polls while the work is
 * still running are atomic; those written by callbacks stay on the GUI thread and can be plain.
 */
#include "app/async_runner.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <future>
#include <stdexcept>

#include "app/qt_test_app.h"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::wait_until;

TEST(AsyncRunner, WorkRunsOnAWorkerAndItsResultComesBackOnTheGuiThread) {
  auto& app = quorvel::testing::qt_app();
  QtAsyncRunner runner;
  // Written on the worker, but read only after the result has arrived, so it needs no lock.
  QThread* worker_thread = nullptr;
  std::optional<RunResult<int>> got;
  QThread* delivered_on = nullptr;
  runner.run<int>(
      [&] {
        worker_thread = QThread::currentThread();
        return 42;
      },
      [&](const RunResult<int>& r) {
        delivered_on = QThread::currentThread();
        got = r;
      });
  ASSERT_TRUE(wait_until([&] { return got.has_value(); }));
  EXPECT_EQ(got->get(), 42);
  EXPECT_NE(worker_thread, app.thread());
  EXPECT_EQ(delivered_on, app.thread());
  EXPECT_EQ(runner.pending(), 0);
}

TEST(AsyncRunner, AFailureArrivesAsTheResult) {
  quorvel::testing::qt_app();
  QtAsyncRunner runner;
  std::optional<RunResult<int>> got;
  runner.run<int>([]() -> int { throw std::runtime_error("no route"); },
                  [&](const RunResult<int>& r) { got = r; });
  ASSERT_TRUE(wait_until([&] { return got.has_value(); }));
  EXPECT_FALSE(got->ok());
  EXPECT_THROW(got->get(), std::runtime_error);
}

TEST(AsyncRunner, SeveralPiecesOfWorkRunAtTheSameTime) {
  quorvel::testing::qt_app();
  QtAsyncRunner runner(4);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> started{0};
  int done = 0;
  for (int i = 0; i < 3; ++i)
    runner.run<int>(
        [&, open] {
          ++started;
          open.wait_for(10s);
          return 1;
        },
        [&](const RunResult<int>&) { ++done; });
  // Each piece blocks on the gate, so the count reaches 3 only if all three run together; one
  // after another it would stay at 1 for ten seconds.
  ASSERT_TRUE(wait_until([&] { return started.load() == 3; }));
  gate.set_value();
  ASSERT_TRUE(wait_until([&] { return done == 3; }));
}

TEST(AsyncRunner, CloseIsBoundedByWorkThatNeverEnds) {
  quorvel::testing::qt_app();
  // With a single thread the blocked first piece keeps the second one in the queue.
  auto runner = std::make_unique<QtAsyncRunner>(1);
  auto release = std::make_shared<std::promise<void>>();
  // The work holds its own copy of this future and can go on waiting after the runner is gone.
  auto hold = release->get_future().share();
  std::atomic<bool> running{false};
  bool delivered = false;
  bool queued_ran = false;
  runner->run<int>(
      [hold, &running] {
        running = true;
        hold.wait_for(30s);
        return 0;
      },
      [&](const RunResult<int>&) { delivered = true; });
  runner->run<int>(
      [&] {
        queued_ran = true;
        return 0;
      },
      [&](const RunResult<int>&) { delivered = true; });
  // Without this wait the close could come before the first piece has started and would meet only
  // queued work.
  ASSERT_TRUE(wait_until([&] { return running.load(); }));
  QElapsedTimer clock;
  clock.start();
  runner->close(300ms);
  EXPECT_LT(clock.elapsed(), 5000);
  EXPECT_TRUE(runner->is_closed());
  runner.reset();
  // The stuck work ends later; its result finds no owner and nothing is delivered.
  release->set_value();
  QThread::msleep(100);
  QCoreApplication::processEvents();
  EXPECT_FALSE(delivered);
  EXPECT_FALSE(queued_ran);
}

TEST(AsyncRunner, WorkHandedInAfterCloseIsDropped) {
  quorvel::testing::qt_app();
  QtAsyncRunner runner;
  runner.close();
  bool ran = false;
  runner.run<int>(
      [&] {
        ran = true;
        return 0;
      },
      [](const RunResult<int>&) {});
  // There is no result to wait for, so the pause gives wrongly accepted work time to show itself.
  QThread::msleep(50);
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvel::app
