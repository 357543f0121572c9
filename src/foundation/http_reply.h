// An HTTP reply as the error layer sees it, and the status checks on it.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include "foundation/errors.h"

namespace quorvel {

struct HttpReply {
  int status_code = 0;
  std::string reason;
  std::string url;
  std::string text;

  // Throws a plain HTTPError for a status from 400 to 599, with the status text
  // "404 Client Error: Not Found for url: <url>" (or "Server Error"); the URL is scrubbed.
  void raise_for_status() const;
};

namespace detail {
// The detailed HTTP error of an error status: the status error plus the reply text.
std::optional<HTTPError> detailed_error(const HttpReply& reply);
}  // namespace detail

// Returns for a reply without an error status. Otherwise raises, by the exact kind named
// (a kind derived from one of these does not match):
//   FirebaseException / AnalyticsException with the detailed HTTP error,
//   VoiceConversionException with the detailed error as its parent alone,
//   for any other Kind the detailed HTTP error itself.
template <class Kind>
void raise_detailed_error(const HttpReply& request_object) {
  auto detailed = detail::detailed_error(request_object);
  if (!detailed) return;
  if constexpr (std::is_same_v<Kind, FirebaseException>) {
    throw FirebaseException(std::move(*detailed));
  } else if constexpr (std::is_same_v<Kind, AnalyticsException>) {
    throw AnalyticsException(std::move(*detailed));
  } else if constexpr (std::is_same_v<Kind, VoiceConversionException>) {
    throw VoiceConversionException(std::make_exception_ptr(std::move(*detailed)));
  } else {
    throw std::move(*detailed);
  }
}

}  // namespace quorvel
