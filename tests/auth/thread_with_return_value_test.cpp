/*
 * Runs small functions on a worker thread and checks how their outcome comes back, both through
 * the optional callback and through join(). The cases cover a returned value, a thrown error, a
 * callback that itself throws, an owner destroyed before the work ends, and join() without
 * start().
 */
#include "auth/thread_with_return_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "foundation/errors.h"

namespace quorvel::auth {
namespace {

using namespace std::chrono_literals;

TEST(AuthThreadWithReturnValue, CallbackOnWorkerThenJoin) {
  // False is tried too, because a false value must still count as a successful result.
  for (bool value : {true, false}) {
    std::promise<std::pair<bool, std::thread::id>> seen;
    ThreadWithReturnValue<bool> t([value] { return value; },
                                  [&](const ThreadResult<bool>& r) {
                                    // The promise carries the worker's thread id out, to be
                                    // compared with the test's own thread below.
                                    seen.set_value({r.ok() && *r.value == value, std::this_thread::get_id()});
                                  });
    t.start();
    const auto r = t.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value, value);
    const auto [ok, id] = seen.get_future().get();
    EXPECT_TRUE(ok);
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(AuthThreadWithReturnValue, FailureReachesCallbackAsFailedResult) {
  std::atomic<int> calls{0};
  std::string message;
  // The return type is spelled out because a body that only throws would be deduced as void.
  ThreadWithReturnValue<bool> t([]() -> bool { throw Error("The sign-in was refused"); },
                                [&](const ThreadResult<bool>& r) {
                                  ++calls;
                                  EXPECT_FALSE(r.ok());
                                  EXPECT_TRUE(r.error);
                                  message = r.error_message;
                                });
  t.start();
  const auto r = t.join();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(message, "The sign-in was refused");
  EXPECT_EQ(r.error_message, message);
  EXPECT_THROW(std::rethrow_exception(r.error), Error);
}

TEST(AuthThreadWithReturnValue, FailingCallbackKeepsResultAndProcess) {
  // An exception leaving a thread's function would call std::terminate, so reaching the checks
  // below shows it was contained, with the 7 intact.
  ThreadWithReturnValue<int> t([] { return 7; },
                               [](const ThreadResult<int>&) { throw Error("callback broke"); });
  t.start();
  const auto r = t.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, 7);
}

TEST(AuthThreadWithReturnValue, OwnerMayLetGoWhileRunning) {
  std::promise<int> done;
  auto release = std::make_shared<std::promise<void>>();
  auto gate = release->get_future().share();
  {
    // The work blocks on the gate until after this scope, so the object is destroyed while its
    // function is still unfinished. A destructor that joined would hang here, as the gate opens
    // only afterwards.
    ThreadWithReturnValue<int> t(
        [gate] {
          gate.wait();
          return 3;
        },
        [&](const ThreadResult<int>& r) { done.set_value(*r.value); });
    t.start();
  }  // dropped without join, as the backend does
  release->set_value();
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 3);
}

TEST(AuthThreadWithReturnValue, JoinBeforeStartIsRefused) {
  ThreadWithReturnValue<int> t([] { return 1; });
  EXPECT_THROW(t.join(), std::logic_error);
}

}  // namespace
}  // namespace quorvel::auth
