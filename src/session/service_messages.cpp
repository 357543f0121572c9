#include "session/service_messages.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "foundation/errors.h"

namespace quorvel::session {

namespace {

nlohmann::json parse_object(std::string_view text, const char* what) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(std::string("Malformed ") + what + " from the service: " + e.what());
  }
  if (!value.is_object())
    throw ValueError(std::string("Malformed ") + what + " from the service: not an object");
  return value;
}

const nlohmann::json& member(const nlohmann::json& object, const char* name, const char* what) {
  auto it = object.find(name);
  if (it == object.end())
    throw ValueError(std::string("Malformed ") + what + " from the service: no \"" + name + "\"");
  return *it;
}

std::string text_member(const nlohmann::json& object, const char* name, const char* what) {
  const auto& value = member(object, name, what);
  if (!value.is_string())
    throw ValueError(std::string("Malformed ") + what + " from the service: \"" + name + "\" is not a text");
  return value.get<std::string>();
}

}  // namespace

ServiceMessage read_service_message(std::string_view message) {
  const auto params = parse_object(message, "message");
  const auto& type = member(params, "type", "message");
  ServiceMessage out;
  if (!type.is_string()) return out;
  out.type = type.get<std::string>();
  if (out.type == "answer") {
    out.kind = ServiceMessage::Kind::answer;
    out.text = text_member(params, "sdp", "answer");
  } else if (out.type == "new-ice-candidate") {
    out.kind = ServiceMessage::Kind::candidate;
    out.text = text_member(params, "candidate", "candidate");
  }
  return out;
}

rtc::RTCIceCandidate candidate_of(const std::string& text) {
  const auto object = parse_object(text, "candidate");
  auto candidate = rtc::candidate_from_sdp(text_member(object, "candidate", "candidate"));
  const auto& mid = member(object, "sdpMid", "candidate");
  if (mid.is_string()) {
    candidate.sdpMid = mid.get<std::string>();
  } else if (!mid.is_null()) {
    throw ValueError("Malformed candidate from the service: \"sdpMid\" is not a text");
  }
  const auto& index = member(object, "sdpMLineIndex", "candidate");
  if (index.is_number_integer()) {
    const auto value = index.get<long long>();
    if (value >= 0 && value <= std::numeric_limits<int>::max())
      candidate.sdpMLineIndex = static_cast<int>(value);
  }
  return candidate;
}

}  // namespace quorvel::session
