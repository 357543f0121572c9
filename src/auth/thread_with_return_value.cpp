/*
 * Turns a worker's exception into text with secrets removed, logs it under "auth.hub" and returns
 * the same text for the caller's result.
 */
#include "auth/thread_with_return_value.h"

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/scrub.h"

namespace quorvel::auth::detail {

std::string report_thread_failure(const std::exception_ptr& error, const char* where) {
  static auto lg = get_logger("auth.hub");
  const std::string text = scrub_secrets(error_text(error));
  QLOG_ERROR(lg, "Exception in worker thread {}: {}", where, text);
  return text;
}

}  // namespace quorvel::auth::detail
