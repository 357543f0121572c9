/*
 * Runs the account operations against the identity service and keeps one JSON account record,
 * _authdata, which the accessors read. Sign-up and sign-in replace the record, refresh_token
 * merges new fields into it, and sign_out or a completed deletion empties it. Operations that act
 * on the signed-in account take its token through id_token(), which throws when there is none.
 * Those wrapped in falseonfail turn a failure into false; check_email_verification,
 * resend_email_verification and delete_user_account let it out as an exception.
 */
#include "auth/firebase.h"

#include <QString>

#include "foundation/config_reader.h"
#include "foundation/errors.h"
#include "foundation/http_reply.h"
#include "foundation/log.h"

namespace quorvel::auth {
namespace {

auto lg = get_logger("auth.firebase");

nlohmann::json read_config(const std::string& path) { return read_config_qt(QString::fromStdString(path)); }

net::SessionOptions without_retries(net::SessionOptions o) {
  o.retries = 0;
  return o;
}

}  // namespace

// Members are initialized in declaration order, so _config is loaded before rest::initialize reads
// it. options.session serves twice: as given for ordinary calls, and with retries set to 0 for the
// deletion.
Firebase::Firebase(FirebaseOptions options)
    : _config(read_config(options.config_path)),
      _authdata(std::nullopt),
      _firebase(rest::initialize(_config,
                                 options.endpoints ? *options.endpoints : rest::Endpoints::from_settings(),
                                 options.session)),
      _delete_session(without_retries(options.session)) {
  _show_error_info = nullptr;
  errors.reset();
}

void Firebase::set_err_info_printer(std::function<void(const std::string&)> error_printer) {
  _show_error_info = std::move(error_printer);
}

std::optional<std::string> Firebase::field(const char* name) const {
  // No record, a record that is not an object, an absent key and a non-string value all give
  // nullopt. The contains test must come before operator[], which may not be given an absent key
  // on a const object.
  if (!_authdata || !_authdata->is_object() || !_authdata->contains(name) || !(*_authdata)[name].is_string())
    return std::nullopt;
  return (*_authdata)[name].get<std::string>();
}

std::optional<std::string> Firebase::token() const { return field("idToken"); }
std::optional<std::string> Firebase::email() const { return field("email"); }
std::optional<std::string> Firebase::uid() const { return field("localId"); }
std::optional<std::string> Firebase::expiresIn() const { return field("expiresIn"); }

// The reference points into _authdata and dies when the record is reset or replaced, so use it
// before that.
const std::string& Firebase::id_token() const {
  if (!_authdata || !_authdata->contains("idToken") || !(*_authdata)["idToken"].is_string())
    throw Error("No account is signed in");
  return (*_authdata)["idToken"].get_ref<const std::string&>();
}

bool Firebase::register_user(const std::string& username, const std::string& password,
                             const std::string& confirm_password) {
  return falseonfail(*this, [&] {
    if (password != confirm_password) throw FirebaseException(std::string("Password mismatch"));
    const auto auth = _firebase.auth();
    _authdata = auth.create_user_with_email_and_password(username, password);
    // The record has to be stored first, because id_token() reads the new account's token from it.
    auth.send_email_verification(id_token());
  });
}

bool Firebase::check_email_verification() {
  const auto reply = _firebase.auth().get_account_info(id_token());
  // A reply without users makes at() throw, so it is not mistaken for an unverified address.
  return reply.at("users").at(0).at("emailVerified").get<bool>();
}

bool Firebase::reset_password(const std::string& email) {
  return falseonfail(*this, [&] { _firebase.auth().send_password_reset_email(email); });
}

void Firebase::resend_email_verification() { _firebase.auth().send_email_verification(id_token()); }

nlohmann::ordered_json Firebase::delete_user_account() {
  // The body is built first: without an account nothing is sent.
  const nlohmann::ordered_json body{{"idToken", id_token()}};
  const std::string url =
      rest::relying_party_url(_firebase.endpoints, "deleteAccount", _config["apiKey"].get<std::string>());
  const auto reply = _delete_session.post(url, rest::json_request(body));
  // A throw here or from json() skips the reset below, and the account record stays.
  raise_detailed_error<FirebaseException>(reply);
  auto result = reply.json();
  // The deleted account's tokens are of no further use; keep none of them.
  _authdata.reset();
  QLOG_INFO(lg, "account deleted");
  return result;
}

bool Firebase::login_user(const std::string& username, const std::string& password) {
  return falseonfail(*this, [&] {
    // Cleared first, so a sign-in that is turned down leaves no earlier account behind.
    _authdata.reset();
    const auto auth = _firebase.auth();
    _authdata = auth.sign_in_with_email_and_password(username, password);
    const auto info = auth.get_account_info(id_token());
    if (info.at("users").at(0).at("emailVerified").get<bool>()) return;
    auth.send_email_verification(id_token());
    throw FirebaseException(
        std::string("Click on verification link we just sent to your email and try again"));
  });
}

bool Firebase::register_social_user(const std::string& access_token, const std::string& provider_id,
                                    const std::string& request_uri) {
  return falseonfail(
      *this, [&] { _authdata = _firebase.auth().social_signup(access_token, provider_id, request_uri); });
}

bool Firebase::login_social_user(const std::string& access_token, const std::string& provider_id,
                                 const std::string& request_uri) {
  // Assigned only once social_signup returns; if it throws, the previous record is kept.
  return falseonfail(
      *this, [&] { _authdata = _firebase.auth().social_signup(access_token, provider_id, request_uri); });
}

bool Firebase::refresh_token() {
  return falseonfail(*this, [&] {
    const auto refresh = field("refreshToken");
    if (!refresh) throw Error("No account is signed in");
    const auto result = _firebase.auth().refresh(*refresh);
    // Merging key by key keeps the fields that the reply does not carry. _authdata is certain to
    // be set, since field() has just found the refresh token in it.
    for (auto it = result.begin(); it != result.end(); ++it) (*_authdata)[it.key()] = it.value();
  });
}

void Firebase::sign_out() { _authdata.reset(); }

}  // namespace quorvel::auth
