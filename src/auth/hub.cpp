/*
 * Runs account operations through the Firebase wrapper and keeps a local copy of their outcome:
 * the signed-in flag, the user name and the ID token. A sign-in or registration first installs the
 * error printer of its page, then makes the wrapped call, then copies token and email back whether
 * or not the call succeeded. The Google variants get an access token from the browser flow and
 * hand it to the social variants. set_error_printers has to run before any operation that installs
 * a printer.
 */
#include "auth/hub.h"

#include "foundation/errors.h"
#include "foundation/log.h"

namespace quorvel::auth {
namespace {
auto lg = get_logger("auth.hub");
}  // namespace

AuthorizationHub::AuthorizationHub(AuthorizationHubOptions options)
    : _firebase(std::move(options.firebase)), _google_auth(std::move(options.google)) {}

std::optional<std::string> AuthorizationHub::expiresIn() const { return _firebase.expiresIn(); }

void AuthorizationHub::refresh_token() {
  // Replaces the printer left by the last operation, so a refresh is not reported on that
  // operation's page.
  _firebase.set_err_info_printer(nullptr);
  _firebase.refresh_token();
  _authtoken = _firebase.token();
}

nlohmann::ordered_json AuthorizationHub::errors() const {
  return _firebase.errors ? _firebase.errors->get() : nlohmann::ordered_json::array();
}

void AuthorizationHub::set_error_printers(ErrorPrinter login_error_printer, ErrorPrinter signup_error_printer,
                                          ErrorPrinter social_login_error_printer,
                                          ErrorPrinter social_signup_error_printer,
                                          ErrorPrinter reset_pwd_error_printer) {
  _error_printer =
      std::map<std::string, ErrorPrinter>{{"login", std::move(login_error_printer)},
                                          {"signup", std::move(signup_error_printer)},
                                          {"social_login", std::move(social_login_error_printer)},
                                          {"social_signup", std::move(social_signup_error_printer)},
                                          {"reset_pwd", std::move(reset_pwd_error_printer)}};
}

// The key must be one of the five stored by set_error_printers, since at() throws
// std::out_of_range for any other. The hub does not take the printer out afterwards: it stays
// until the next install or refresh_token.
void AuthorizationHub::install(const char* key) {
  if (!_error_printer) throw Error("The error printers are not set");
  _firebase.set_err_info_printer(_error_printer->at(key));
}

bool AuthorizationHub::reset_password(const std::string& email) {
  install("reset_pwd");
  return _firebase.reset_password(email);
}

bool AuthorizationHub::register_(const std::string& username, const std::string& password,
                                 const std::string& confirm_password) {
  install("signup");
  _logged = _firebase.register_user(username, password, confirm_password);
  _authtoken = _firebase.token();
  _username = _firebase.email();
  return _logged;
}

bool AuthorizationHub::is_email_verified() { return _firebase.check_email_verification(); }

void AuthorizationHub::resend_email() { _firebase.resend_email_verification(); }

bool AuthorizationHub::register_with_google() {
  // Set before the flow because register_with_social reads it; it keeps this value even if the
  // flow throws.
  _auth_provider = kGoogleProviderId;
  const auto access_token = _google_auth.get_access_token();
  return register_with_social(access_token);
}

bool AuthorizationHub::register_with_social(const std::string& access_token) {
  install("social_signup");
  _logged = _firebase.register_social_user(access_token, _auth_provider.value_or(""), kRequestUri);
  _authtoken = _firebase.token();
  _username = _firebase.email();
  return _logged;
}

bool AuthorizationHub::login(const std::string& username, const std::string& password) {
  install("login");
  _logged = _firebase.login_user(username, password);
  _authtoken = _firebase.token();
  _username = _firebase.email();
  return _logged;
}

bool AuthorizationHub::login_with_google() {
  _auth_provider = kGoogleProviderId;
  const auto access_token = _google_auth.get_access_token();
  return login_with_social(access_token);
}

bool AuthorizationHub::login_with_social(const std::string& access_token) {
  install("social_login");
  // A token passed in directly goes out with the provider of the latest Google call, or with an
  // empty identifier if there was none.
  _logged = _firebase.login_social_user(access_token, _auth_provider.value_or(""), kRequestUri);
  _authtoken = _firebase.token();
  _username = _firebase.email();
  return _logged;
}

void AuthorizationHub::clear_sign_in() {
  _logged = false;
  _username.reset();
  _authtoken.reset();
}

void AuthorizationHub::logout() {
  clear_sign_in();
  _firebase.sign_out();
  QLOG_INFO(lg, "signed out");
}

// The account is deleted first: if that throws, the local sign-in state is still intact.
void AuthorizationHub::delete_user() {
  _firebase.delete_user_account();
  clear_sign_in();
}

}  // namespace quorvel::auth
