// The failure-to-false wrapper for coroutines on an Asio executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>

#include "foundation/error_display.h"

namespace quorvel {

// Awaits func() (a boost::asio::awaitable<T>) and drops its result: true on success; an
// ordinary failure is displayed through reraise_exception and gives false; a cancellation
// propagates untouched and unlogged. owner must outlive the awaited wrapper.
template <class F>
boost::asio::awaitable<bool> async_falseonfail(ErrorReporter& owner, F func) {
  owner.errors.reset();
  std::exception_ptr failure;
  try {
    co_await func();
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!is_ordinary_failure(failure)) std::rethrow_exception(failure);
  reraise_exception(owner, failure);
  co_return false;
}

}  // namespace quorvel
