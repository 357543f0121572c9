// Failure-to-false wrappers: an operation started by the user answers true or false, and its
// failure reaches the user as one sentence through the owner's error printer, or only the log.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "foundation/error_tables.h"
#include "foundation/errors.h"

namespace quorvel {

// An object whose operations are wrapped.
class ErrorReporter {
 public:
  virtual ~ErrorReporter();
  // The table built while the last failure was displayed; none from the start of each call.
  std::shared_ptr<const ErrorTable> errors;
  // The error printer; empty means failures are only logged.
  std::function<void(const std::string&)> _show_error_info;
};

// Hands the text to the owner's printer, or logs it (ERROR, "client.exceptions") with the
// trace of the failure being handled when there is no printer. Never throws.
void show_message(ErrorReporter& object, const std::string& message);

// Turns a failure into one message by its kind and shows or logs it. A failure that is not an
// ordinary failure is raised again unchanged; an ordinary failure never escapes, also when the
// display itself fails (then the table's default text is shown and the display failure logged).
void reraise_exception(ErrorReporter& self, std::exception_ptr exc);

// Calls func() and drops its result: true on success; on an ordinary failure displays it
// through reraise_exception and gives false. Other failures (cancellation) pass through
// untouched and unlogged.
template <class F>
bool falseonfail(ErrorReporter& owner, F&& func) {
  owner.errors.reset();
  try {
    static_cast<void>(std::forward<F>(func)());
    return true;
  } catch (...) {
    auto failure = std::current_exception();
    if (!is_ordinary_failure(failure)) throw;
    reraise_exception(owner, failure);
    return false;
  }
}

}  // namespace quorvel
