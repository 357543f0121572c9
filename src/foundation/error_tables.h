// Tables that turn a failure into reason codes and one sentence for the user.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/errors.h"

namespace quorvel {

// A failure's reasons with their explanations. Never changes after construction.
class ErrorTable {
 public:
  virtual ~ErrorTable();
  // One {"error": <code>, "message": <explanation>} object per reason, in order.
  virtual nlohmann::ordered_json get() const = 0;
  // The explanation of the first reason; the table's default text when there is none.
  virtual std::string get_message() const = 0;
};

// The identity provider's error reply: {"error": {"details": [{"reason": ...}]}} or
// {"error": {"message": "CODE[: explanation]"}}.
class FirebaseErrors : public ErrorTable {
 public:
  static constexpr const char* default_message = "unknown error";

  // Decodes the detailed error's reply text. Throws (JSON or lookup failure, or ValueError for
  // an error without reply text) when the reply is not in the provider's error form.
  explicit FirebaseErrors(const HTTPError& err);

  nlohmann::ordered_json get() const override;
  std::string get_message() const override;

  // True when the reply text of err decodes and _parse accepts it; never throws.
  static bool is_firebase_error(const HTTPError& err);
  // The reason codes of a decoded error body.
  static std::vector<std::string> _parse(const nlohmann::json& err);
  // The table's explanation of a reason (text or any other JSON value), or "unknown error".
  static std::string _explain(const nlohmann::json& reason);

  std::vector<std::string> _reasons;
};

// A broken conversion: the WebSocket close code, -1 for any other failure, no reason for the
// end of a media track.
class VoiceConversionErrors : public ErrorTable {
 public:
  static constexpr const char* default_message = "Service or network problem. Try again later";

  explicit VoiceConversionErrors(std::exception_ptr err);

  nlohmann::ordered_json get() const override;
  std::string get_message() const override;

  // Tests the exact kind of err; a kind derived from a listed one does not match.
  static std::vector<int> _parse(const std::exception_ptr& err);
  static std::string _explain(const nlohmann::json& reason);

  std::vector<int> _reasons;
};

}  // namespace quorvel
