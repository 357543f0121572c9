/*
 * Decodes a failure into reason codes once, in the constructor, and turns those codes into
 * sentences on demand. In both tables _parse fills _reasons, while get() and get_message() only
 * read it and pass each code through _explain. They differ on input they don't recognise: the
 * Firebase _parse throws, so no table comes into being, whereas the voice conversion _parse falls
 * back to -1. A code without a row of its own stays in _reasons as it came, and only its sentence
 * becomes the default.
 */
#include "foundation/error_tables.h"

#include <typeinfo>

namespace quorvel {

ErrorTable::~ErrorTable() = default;

namespace {

// Codes that the provider follows with ": explanation"; they match as prefixes.
constexpr const char* kPrefixCodes[] = {"WEAK_PASSWORD", "TOO_MANY_ATTEMPTS_TRY_LATER"};

struct Row {
  const char* code;
  const char* explanation;
};

constexpr Row kFirebaseTable[] = {
    {"API_KEY_INVALID", "Internal error, use proper key"},
    {"INVALID_EMAIL", "The email address is badly formatted"},
    {"MISSING_PASSWORD", "Empty password"},
    {"EMAIL_NOT_FOUND", "There is no account corresponding to this email"},
    {"EMAIL_EXISTS", "The email address is already in use by another account"},
    {"INVALID_PASSWORD", "Wrong password"},
    {"WEAK_PASSWORD", "The password must be 6 characters long or more"},
    {"TOO_MANY_ATTEMPTS_TRY_LATER", "Too many attempts, try again later or reset password"},
    // A wrong password and an unknown address alike, once e-mail enumeration protection is on.
    {"INVALID_LOGIN_CREDENTIALS", "Wrong email or password"},
    {"USER_DISABLED", "This account has been disabled"},
    {"USER_NOT_FOUND", "This account no longer exists"},
    {"INVALID_REFRESH_TOKEN", "Your session is no longer valid, please sign in again"},
    {"TOKEN_EXPIRED", "Your session has expired, please sign in again"},
    {"INVALID_ID_TOKEN", "Your session is no longer valid, please sign in again"},
    {"CREDENTIAL_TOO_OLD_LOGIN_AGAIN", "For your security, please sign in again and retry"},
};

}  // namespace

// A missing body is refused before it is dereferenced. JSON and lookup exceptions leave the
// constructor as they are, so a caller needs a fallback text ready.
FirebaseErrors::FirebaseErrors(const HTTPError& err) {
  if (!err.body()) throw ValueError("the HTTP error carries no reply text");
  _reasons = _parse(nlohmann::json::parse(*err.body()));
}

nlohmann::ordered_json FirebaseErrors::get() const {
  auto list = nlohmann::ordered_json::array();
  for (const auto& reason : _reasons) {
    nlohmann::ordered_json record;
    record["error"] = reason;
    record["message"] = _explain(reason);
    list.push_back(std::move(record));
  }
  return list;
}

std::string FirebaseErrors::get_message() const {
  if (_reasons.empty()) return default_message;
  return _explain(_reasons.front());
}

// Runs the same decoding as the constructor and discards the result, so both accept the same
// replies. An empty "details" list counts as accepted.
bool FirebaseErrors::is_firebase_error(const HTTPError& err) {
  try {
    if (!err.body()) return false;
    _parse(nlohmann::json::parse(*err.body()));
    return true;
  } catch (...) {
    return false;
  }
}

// "details" wins over "message" whenever the key exists, even if its list is empty; then there are
// no reasons and get_message() gives the default. An entry without a text "reason" throws and so
// rejects the whole reply.
std::vector<std::string> FirebaseErrors::_parse(const nlohmann::json& err) {
  std::vector<std::string> reasons;
  const auto& error = err.at("error");
  if (error.contains("details")) {
    for (const auto& item : error.at("details")) reasons.push_back(item.at("reason").get<std::string>());
    return reasons;
  }
  auto message = error.at("message").get<std::string>();
  for (const char* code : kPrefixCodes) {
    // Matches only at position 0 and keeps the bare code, because _explain compares whole strings:
    // "WEAK_PASSWORD : too short" is stored as "WEAK_PASSWORD" and finds its row. Other messages
    // are stored in full.
    if (message.rfind(code, 0) == 0) {
      reasons.emplace_back(code);
      return reasons;
    }
  }
  reasons.push_back(std::move(message));
  return reasons;
}

std::string FirebaseErrors::_explain(const nlohmann::json& reason) {
  // get_ref throws on a value of another type, so the type is tested first; a non-text reason gets
  // the default sentence.
  if (reason.is_string()) {
    const auto& code = reason.get_ref<const std::string&>();
    for (const auto& row : kFirebaseTable)
      if (code == row.code) return row.explanation;
  }
  return default_message;
}

VoiceConversionErrors::VoiceConversionErrors(std::exception_ptr err) : _reasons(_parse(err)) {}

nlohmann::ordered_json VoiceConversionErrors::get() const {
  auto list = nlohmann::ordered_json::array();
  for (int reason : _reasons) {
    nlohmann::ordered_json record;
    record["error"] = reason;
    record["message"] = _explain(reason);
    list.push_back(std::move(record));
  }
  return list;
}

std::string VoiceConversionErrors::get_message() const {
  if (_reasons.empty()) return default_message;
  return _explain(_reasons.front());
}

// An empty list and {-1} give the same get_message() but differ in get(): no record against one
// record with error -1. The braces build a list of one element, so {*closed.code()} with code 1013
// holds 1013 itself.
std::vector<int> VoiceConversionErrors::_parse(const std::exception_ptr& err) {
  if (!err) return {-1};
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    const std::type_info& kind = typeid(e);
    // The exact type match makes the static_cast below valid. A ConnectionClosedOK doesn't match,
    // so it ends as -1 even when it has a code.
    if (kind == typeid(ConnectionClosedError)) {
      const auto& closed = static_cast<const ConnectionClosedError&>(e);
      if (closed.code()) return {*closed.code()};
      return {-1};
    }
    if (kind == typeid(InvalidURI) || kind == typeid(ConnectionRefusedError)) return {-1};
    if (kind == typeid(MediaStreamError)) return {};
    return {-1};
  } catch (...) {
    return {-1};
  }
}

// Close code 1013 gives "Too many user connections. Try again later"; -1 and other close codes
// fall through to the default.
std::string VoiceConversionErrors::_explain(const nlohmann::json& reason) {
  if (reason.is_number_integer()) {
    auto code = reason.get<long long>();
    if (code == 1013) return "Too many user connections. Try again later";
    if (code == 1003) return "Unsupported Data";
  }
  return default_message;
}

}  // namespace quorvel
