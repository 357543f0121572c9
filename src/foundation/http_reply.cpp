/*
 * Turns an error status into an HTTPError; detailed_error catches what raise_for_status throws and
 * rebuilds it with the reply text, so both forms share status text, code and scrubbed URL.
 */
#include "foundation/http_reply.h"

#include "foundation/scrub.h"

namespace quorvel {

void HttpReply::raise_for_status() const {
  const char* side = nullptr;
  if (status_code >= 400 && status_code < 500)
    side = "Client Error";
  else if (status_code >= 500 && status_code < 600)
    side = "Server Error";
  if (!side) return;
  std::string clean_url = scrub_secrets(url);
  std::string text = std::to_string(status_code) + " " + side + ": " + reason + " for url: " + clean_url;
  throw HTTPError(scrub_secrets(text), status_code, clean_url);
}

namespace detail {
// An empty reply text still gives a detailed error, whose body() is set but empty.
std::optional<HTTPError> detailed_error(const HttpReply& reply) {
  try {
    reply.raise_for_status();
  } catch (const HTTPError& status_error) {
    return HTTPError(status_error.status_text(), status_error.status(), status_error.url(), reply.text);
  }
  return std::nullopt;
}
}  // namespace detail

}  // namespace quorvel
