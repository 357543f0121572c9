// The backend's one entry into accounts and authentication: sign-in state, the ID token, and
// the routing of each operation's failure messages to the printer of its page.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "auth/firebase.h"
#include "auth/google.h"
#include "auth/thread_with_return_value.h"
#include "auth/token_auth.h"

namespace quorvel::auth {

struct AuthorizationHubOptions {
  FirebaseOptions firebase;
  GoogleAuthOptions google;
};

class AuthorizationHub {
 public:
  using ErrorPrinter = std::function<void(const std::string&)>;
  // The identity provider's identifier of Google sign-in.
  static constexpr const char* kGoogleProviderId = "google.com";
  static constexpr const char* kRequestUri = "http://localhost";

  // Reads both embedded configurations; fails when one cannot be read.
  explicit AuthorizationHub(AuthorizationHubOptions options = {});

  std::optional<std::string> expiresIn() const;
  void refresh_token();
  // The reasons of the latest failed wrapped operation; an empty list when there are none.
  nlohmann::ordered_json errors() const;
  bool logged() const { return _logged; }
  const std::optional<std::string>& username() const { return _username; }
  const std::optional<std::string>& token() const { return _authtoken; }

  void set_error_printers(ErrorPrinter login_error_printer, ErrorPrinter signup_error_printer,
                          ErrorPrinter social_login_error_printer, ErrorPrinter social_signup_error_printer,
                          ErrorPrinter reset_pwd_error_printer);

  bool reset_password(const std::string& email);
  // `register` of the interface; the word is reserved in C++.
  bool register_(const std::string& username, const std::string& password,
                 const std::string& confirm_password);
  bool is_email_verified();
  void resend_email();
  // Both run the browser flow and block until it ends; a failure of the flow itself throws
  // GoogleAuthError (run them on a ThreadWithReturnValue, which turns it into a failed result).
  bool register_with_google();
  bool register_with_social(const std::string& access_token);
  bool login(const std::string& username, const std::string& password);
  bool login_with_google();
  bool login_with_social(const std::string& access_token);
  void logout();
  void delete_user();

  const std::optional<std::string>& auth_provider() const { return _auth_provider; }
  Firebase& firebase() { return _firebase; }
  GoogleAuth& google_auth() { return _google_auth; }

 private:
  void install(const char* key);
  void clear_sign_in();

  bool _logged = false;
  std::optional<std::string> _username;
  std::optional<std::string> _authtoken;
  std::optional<std::string> _auth_provider;
  std::optional<std::map<std::string, ErrorPrinter>> _error_printer;
  Firebase _firebase;
  GoogleAuth _google_auth;
};

}  // namespace quorvel::auth
