/*
 * Drives coroutines, callbacks and pool jobs through a Loop, checking when work starts, how
 * results and exceptions reach the waiter, and how a cancel travels. Each test builds its own
 * Loop. create_task only schedules a body; nothing moves until run_until_complete or run_forever
 * turns the loop on the calling thread. Short sleeps in the driving coroutine give other tasks
 * time to reach their awaits, and long ones stand for waits that only a cancel, a timeout or a
 * stop may end.
 */
#include "rtc/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::rtc {
namespace {

TEST(LoopTest, TaskResultAndOrderOfStart) {
  Loop loop;
  std::vector<int> order;
  // Kept in a named variable because a lambda coroutine reads its captures from the closure
  // object, not from its own frame. The closure must therefore outlive the task. The lambdas
  // called in place are temporaries that last until the blocking run_until_complete returns.
  auto body = [&](int n) -> Awaitable<int> {
    order.push_back(n);
    co_return n * 10;
  };
  auto t1 = create_task(loop, body(1));
  auto t2 = create_task(loop, body(2));
  EXPECT_TRUE(order.empty());  // scheduled, not begun
  // Awaits t2 before t1 on purpose: the sum is 20 + 10 = 30, while the order vector must still
  // show 1 before 2, since start order follows create_task and not the awaits.
  int r = loop.run_until_complete(
      [&]() -> Awaitable<int> { co_return co_await t2.wait() + co_await t1.wait(); }());
  EXPECT_EQ(r, 30);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(t1.done());
  EXPECT_FALSE(t1.cancelled());
}

TEST(LoopTest, CancelBeforeFirstStepNeverRunsBody) {
  Loop loop;
  bool ran = false;
  auto body0 = [&]() -> Awaitable<void> {
    ran = true;
    co_return;
  };
  auto t = create_task(loop, body0());
  EXPECT_TRUE(t.cancel());
  loop.run_until_complete(sleep(0.01));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(t.done());
  EXPECT_TRUE(t.cancelled());
  EXPECT_THROW(t.result(), CancelledError);
  // A finished task has nothing left to cancel, so the second call reports false where the first
  // reported true.
  EXPECT_FALSE(t.cancel());
}

TEST(LoopTest, CancelRaisesAtTheAwaitingPoint) {
  Loop loop;
  Event ev;
  std::string seen;
  auto body1 = [&]() -> Awaitable<void> {
    try {
      co_await ev.wait();
      seen = "woken";
    } catch (...) {
      seen = is_cancellation(std::current_exception()) ? "cancelled" : "other";
      // Rethrowing is what makes the task end as cancelled. A body that swallows the exception and
      // returns counts as finished normally.
      throw;
    }
  };
  auto t = create_task(loop, body1());
  loop.run_until_complete([&]() -> Awaitable<void> {
    // Lets the task reach ev.wait() first. Without this pause the cancel would come before the
    // first step, the body would never run and seen would stay empty.
    co_await sleep(0.01);
    EXPECT_FALSE(t.done());
    t.cancel();
    try {
      // Waiting on a cancelled task raises CancelledError in the waiter too. It is caught here so
      // that the driving coroutine itself returns normally.
      co_await t.wait();
    } catch (const CancelledError&) {
    }
  }());
  EXPECT_EQ(seen, "cancelled");
  EXPECT_TRUE(t.cancelled());
}

TEST(LoopTest, CancelDuringSleepAndRawAsioCancelBothRecognised) {
  Loop loop;
  std::vector<bool> recognised;
  auto body2 = [&]() -> Awaitable<void> {
    try {
      co_await sleep(30);
    } catch (...) {
      recognised.push_back(is_cancellation(std::current_exception()));
      throw;
    }
  };
  auto t = create_task(loop, body2());
  loop.run_until_complete([&]() -> Awaitable<void> {
    co_await sleep(0.01);
    t.cancel();
    // Gives the cancelled task time to unwind through its handler before the run ends and the
    // results are checked.
    co_await sleep(0.01);
  }());
  EXPECT_EQ(recognised, std::vector<bool>{true});
  EXPECT_TRUE(t.cancelled());
}

// A task that catches its cancel, then still sends something (like an RTCP BYE) and exits.
TEST(LoopTest, AbsorbCancelThenAwait) {
  Loop loop;
  Queue<std::string> sent;
  Event exited;
  auto body3 = [&]() -> Awaitable<void> {
    try {
      for (;;) co_await sleep(0.005);
    } catch (...) {
      if (!is_cancellation(std::current_exception())) throw;
    }
    // C++ forbids co_await inside a catch block, so the farewell work comes after it. The
    // cancellation state is reset before that work, so that the sleep and the pool call can
    // complete instead of raising the old cancel again.
    co_await reset_cancellation();
    co_await sleep(0.001);
    co_await run_in_executor(get_running_loop(), [] { return 1; });
    // The item goes in before the event is set, so the driver, once woken by exited, finds it in
    // the queue.
    sent.put_nowait("BYE");
    exited.set();
  };
  auto t = create_task(loop, body3());
  std::string got = loop.run_until_complete([&]() -> Awaitable<std::string> {
    co_await sleep(0.02);
    t.cancel();
    co_await exited.wait();
    co_return co_await sent.get();
  }());
  EXPECT_EQ(got, "BYE");
  EXPECT_TRUE(t.done());
  EXPECT_FALSE(t.cancelled());  // it absorbed the cancel and returned
}

TEST(LoopTest, CancelRequestedWhileRunnableRaisesAtNextAwait) {
  Loop loop;
  bool after = false;
  // Declared empty so that the body can capture it by reference. It is assigned before the body
  // runs, because create_task does not start the coroutine at once.
  Task<void> self;
  auto body4 = [&]() -> Awaitable<void> {
    self.cancel();  // requested while the task itself runs
    co_await sleep(0.001);
    after = true;
  };
  self = create_task(loop, body4());
  loop.run_until_complete(sleep(0.02));
  EXPECT_FALSE(after);
  EXPECT_TRUE(self.cancelled());
}

// Other parts of the layer await Asio operations directly (sockets, timers): their cancel is
// Asio's operation_aborted, which counts as a cancellation too.
TEST(LoopTest, RawAsioOperationIsCancelledToo) {
  Loop loop;
  bool recognised = false;
  auto raw = [&]() -> Awaitable<void> {
    boost::asio::steady_timer timer(loop.context(), std::chrono::seconds(30));
    try {
      co_await timer.async_wait(boost::asio::use_awaitable);
    } catch (...) {
      recognised = is_cancellation(std::current_exception());
      throw;
    }
  };
  auto t = create_task(loop, raw());
  loop.run_until_complete([&]() -> Awaitable<void> {
    co_await sleep(0.01);
    t.cancel();
    co_await sleep(0.01);
  }());
  EXPECT_TRUE(recognised);
  EXPECT_TRUE(t.cancelled());
}

TEST(LoopTest, DestroyingLoopWithSuspendedWorkIsClean) {
  auto shared = std::make_shared<int>(1);
  std::weak_ptr<int> watch = shared;
  {
    Loop loop;
    Event never;
    auto waiter = [&never, shared]() -> Awaitable<void> { co_await never.wait(); };
    // Locals die in reverse order: the task handles, the closure and the Event are gone before the
    // loop, which then has to drop a coroutine still suspended on that Event.
    auto a = create_task(loop, waiter());
    auto b = create_task(loop, sleep(60));
    a.add_done_callback([](Task<void>) {});
    auto call = run_in_executor(loop, [shared] { return *shared; });
    loop.run_until_complete(sleep(0.01));
    EXPECT_FALSE(a.done());
  }
  // Removes the test's own reference. The weak pointer expires only if the closure, the suspended
  // work and the pool job have released their copies as well.
  shared.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(LoopTest, StopAndRunAgainResumesSuspendedCoroutines) {
  Loop loop;
  std::vector<int> steps;
  auto body5 = [&]() -> Awaitable<void> {
    steps.push_back(1);
    co_await sleep(0.01);
    steps.push_back(2);
    // stop() does not interrupt the current step. The body goes on to its next sleep and suspends
    // there, so the first run returns with steps {1, 2} and the second picks up after that sleep.
    get_running_loop().stop();
    co_await sleep(0.01);
    steps.push_back(3);
    get_running_loop().stop();
  };
  auto t = create_task(loop, body5());
  loop.run_forever();
  EXPECT_EQ(steps, (std::vector<int>{1, 2}));
  EXPECT_FALSE(t.done());
  loop.run_forever();
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(t.done());
}

TEST(LoopTest, StopFromAnotherThread) {
  Loop loop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    loop.stop();
  });
  // No task or callback is queued here, so the loop must stay blocked without work until the other
  // thread calls stop() about 20 ms later.
  loop.run_forever();  // returns once stopped
  stopper.join();
  EXPECT_FALSE(loop.is_running());
}

TEST(LoopTest, ThreadSafePostingKeepsOrderPerThread) {
  Loop loop;
  constexpr int kThreads = 4, kEach = 500;
  // Sized before the threads start and then filled only by callbacks on the loop thread, so the
  // inner vectors need no lock. The callback that brings the total to 4 * 500 = 2000 stops the
  // loop.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        loop.call_soon_threadsafe([&, t, i] {
          seen[t].push_back(i);
          if (++total == kThreads * kEach) loop.stop();
        });
    });
  loop.run_forever();
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(LoopTest, FailingCallbackDoesNotEndTheLoop) {
  Loop loop;
  int after = 0;
  loop.call_soon([] { throw ValueError("boom"); });
  // Queued behind the throwing callback, so it runs only if the loop survives that exception. It
  // also holds the only stop(), without which run_forever would not return.
  loop.call_soon([&] {
    after = 1;
    loop.stop();
  });
  loop.run_forever();
  EXPECT_EQ(after, 1);
}

TEST(LoopTest, ExecutorResultAndFailure) {
  Loop loop;
  auto main_id = std::this_thread::get_id();
  auto r = loop.run_until_complete([&]() -> Awaitable<int> {
    auto id = co_await run_in_executor(loop, [] { return std::this_thread::get_id(); });
    EXPECT_NE(id, main_id);
    EXPECT_EQ(std::this_thread::get_id(), main_id);  // resumed on the loop thread
    co_return co_await run_in_executor(loop, [] { return 42; });
  }());
  EXPECT_EQ(r, 42);
  // The exception is thrown on a pool thread, carried back to the awaiting side and rethrown out
  // of run_until_complete with its type kept.
  EXPECT_THROW(loop.run_until_complete(run_in_executor(loop, []() -> int { throw ValueError("bad"); })),
               ValueError);
}

// The awaiting task is cancelled while the pool still runs the job: the job's captures stay
// alive until it returns, and its late result is dropped.
TEST(LoopTest, AbandonedExecutorWaitKeepsJobStateAlive) {
  Loop loop;
  std::atomic<bool> release{false};
  std::atomic<bool> job_done{false};
  auto payload = std::make_shared<std::vector<int>>(1000, 7);
  std::weak_ptr<std::vector<int>> watch = payload;
  auto body6 = [&, payload]() mutable -> Awaitable<void> {
    // Moves the pointer out of the closure into the coroutine frame, which is why the lambda is
    // mutable. Otherwise body6 would hold a reference until the end of the test, and the weak
    // pointer could not show that the job is the owner.
    auto p = std::move(payload);
    auto call = run_in_executor(loop, [p, &release, &job_done] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      int sum = 0;
      for (int v : *p) sum += v;
      // The sum is 1000 * 7 = 7000 only if the vector is still intact after the awaiting coroutine
      // has gone.
      job_done = (sum == 7000);
      return sum;
    });
    co_await std::move(call);
  };
  auto t = create_task(loop, body6());
  payload.reset();
  loop.run_until_complete([&]() -> Awaitable<void> {
    co_await sleep(0.01);
    t.cancel();
    try {
      co_await t.wait();
    } catch (const CancelledError&) {
    }
  }());
  EXPECT_TRUE(t.cancelled());
  EXPECT_FALSE(watch.expired());  // the pool job still holds it
  release = true;
  loop.run_until_complete([&]() -> Awaitable<void> {
    // Polls with a bound, 1000 rounds of 5 ms or about 5 s, so a job that never finishes fails the
    // test instead of hanging it. The sleep after it leaves time for the unwanted result to reach
    // the loop.
    for (int i = 0; i < 1000 && !job_done; ++i) co_await sleep(0.005);
    co_await sleep(0.01);
  }());
  EXPECT_TRUE(job_done);
}

TEST(LoopTest, DoneCallbackRunsThroughTheLoop) {
  Loop loop;
  std::vector<std::string> log;
  auto body7 = []() -> Awaitable<int> { co_return 5; };
  auto t = create_task(loop, body7());
  t.add_done_callback([&](Task<int> done) { log.push_back("cb " + std::to_string(done.result())); });
  loop.run_until_complete(sleep(0.01));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "cb 5");
  // Added after the end: still called, on a later turn.
  t.add_done_callback([&](Task<int>) { log.push_back("late"); });
  EXPECT_EQ(log.size(), 1u);
  // Even a zero sleep gives the loop the turn it needs to run the queued callback.
  loop.run_until_complete(sleep(0));
  EXPECT_EQ(log.size(), 2u);
}

TEST(LoopTest, TaskFailureIsKept) {
  Loop loop;
  auto body8 = []() -> Awaitable<void> {
    throw ValueError("nope");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call body8() directly instead of being stored in the task.
    co_return;
  };
  auto t = create_task(loop, body8());
  loop.run_until_complete(sleep(0.005));
  ASSERT_TRUE(t.done());
  EXPECT_FALSE(t.cancelled());
  EXPECT_THROW(t.result(), ValueError);
}

TEST(LoopTest, RunUntilCompleteStoppedEarlyFails) {
  Loop loop;
  // Queued ahead of the sleep, so the loop stops long before the 5 s are over. With no result to
  // hand back, run_until_complete has to throw.
  loop.call_soon([&] { loop.stop(); });
  EXPECT_THROW(loop.run_until_complete(sleep(5)), InvalidStateError);
}

TEST(EventTest, SetWakesAllWaitersClearResets) {
  Loop loop;
  Event ev;
  int woken = 0;
  auto waiter = [&]() -> Awaitable<void> {
    co_await ev.wait();
    ++woken;
  };
  auto a = create_task(loop, waiter());
  auto b = create_task(loop, waiter());
  loop.run_until_complete([&]() -> Awaitable<void> {
    co_await sleep(0.005);
    EXPECT_EQ(woken, 0);
    ev.set();
    // Both tasks are awaited before the count is read, so each waiter has had its turn to
    // increment it.
    co_await a.wait();
    co_await b.wait();
    EXPECT_EQ(woken, 2);
    co_await ev.wait();  // already set: returns at once
    ev.clear();
    EXPECT_FALSE(ev.is_set());
  }());
}

TEST(QueueTest, FifoItemsAndGetters) {
  Loop loop;
  Queue<int> q;
  std::vector<std::pair<char, int>> got;
  auto getter = [&](char name) -> Awaitable<void> { got.emplace_back(name, co_await q.get()); };
  auto a = create_task(loop, getter('a'));
  auto b = create_task(loop, getter('b'));
  loop.run_until_complete([&]() -> Awaitable<void> {
    // Parks both getters in start order. Item 1 then goes to a and 2 to b, while 3 finds no getter
    // and stays queued, hence the size of 1.
    co_await sleep(0.005);
    q.put_nowait(1);
    q.put_nowait(2);
    q.put_nowait(3);
    co_await a.wait();
    co_await b.wait();
    EXPECT_EQ(q.qsize(), 1u);
    EXPECT_EQ(co_await q.get(), 3);
  }());
  EXPECT_EQ(got, (std::vector<std::pair<char, int>>{{'a', 1}, {'b', 2}}));
}

TEST(QueueTest, CancelledGetterLosesNoItem) {
  Loop loop;
  Queue<int> q;
  auto a = create_task(loop, q.get());
  auto b = create_task(loop, q.get());
  int r = loop.run_until_complete([&]() -> Awaitable<int> {
    co_await sleep(0.005);
    a.cancel();
    // Lets the cancelled getter leave before the item arrives. If it could still take the 9, b
    // would wait forever.
    co_await sleep(0.005);
    q.put_nowait(9);
    co_return co_await b.wait();
  }());
  EXPECT_EQ(r, 9);
  EXPECT_TRUE(a.cancelled());
}

TEST(WaitForTest, ResultTimeoutAndInnerCancelled) {
  Loop loop;
  EXPECT_EQ(loop.run_until_complete(wait_for(
                []() -> Awaitable<int> {
                  co_await sleep(0.001);
                  co_return 3;
                }(),
                5.0)),
            3);
  bool inner_cancelled = false;
  // The 20 ms limit cuts off a 10 s sleep. The inner coroutine sees an ordinary cancellation and
  // rethrows it, and the caller gets Timeout in its place.
  EXPECT_THROW(loop.run_until_complete(wait_for(
                   [&]() -> Awaitable<void> {
                     try {
                       co_await sleep(10);
                     } catch (...) {
                       inner_cancelled = is_cancellation(std::current_exception());
                       throw;
                     }
                   }(),
                   0.02)),
               Timeout);
  EXPECT_TRUE(inner_cancelled);
}

}  // namespace
}  // namespace quorvel::rtc
