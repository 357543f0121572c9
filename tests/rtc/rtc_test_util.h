// Running coroutines of the layer on a test's own session loop.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>

namespace quorvel::test {

// Handle of a coroutine started on the loop: finished, and its exception if it failed.
struct Spawned {
  bool done = false;
  std::exception_ptr error;
};

inline std::shared_ptr<Spawned> spawn(boost::asio::io_context& ctx, boost::asio::awaitable<void> work) {
  auto state = std::make_shared<Spawned>();
  boost::asio::co_spawn(ctx, std::move(work), [state](std::exception_ptr e) {
    state->done = true;
    state->error = e;
  });
  return state;
}

// Runs the loop until pred holds or the limit passes; true when pred held.
inline bool run_until(boost::asio::io_context& ctx, const std::function<bool()>& pred,
                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ctx.restart();
  // Keeps run_one_for waiting for posted work instead of returning at once.
  auto guard = boost::asio::make_work_guard(ctx);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ctx.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs one coroutine to its end (rethrowing its failure); fails the test after the limit.
inline void run_to_end(boost::asio::io_context& ctx, boost::asio::awaitable<void> work,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto s = spawn(ctx, std::move(work));
  if (!run_until(ctx, [&] { return s->done; }, limit)) throw std::runtime_error("coroutine did not finish in time");
  if (s->error) std::rethrow_exception(s->error);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace quorvel::test
