// The signed-in account and every account operation on it. User operations answer true or
// false; their failure has already gone to the installed error printer, or to the log.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "auth/identity_rest.h"
#include "foundation/error_display.h"
#include "net/http_session.h"

namespace quorvel::auth {

struct FirebaseOptions {
  std::string config_path = ":/configs/firebase.json";  // a Qt resource or a file
  std::optional<rest::Endpoints> endpoints;             // none: from the settings
  net::SessionOptions session;                          // CA bundle and time-outs
};

class Firebase : public ErrorReporter {
 public:
  // Reads the identity web configuration; fails with the reader's error.
  explicit Firebase(FirebaseOptions options = {});

  void set_err_info_printer(std::function<void(const std::string&)> error_printer);

  std::optional<std::string> token() const;
  std::optional<std::string> email() const;
  std::optional<std::string> uid() const;
  std::optional<std::string> expiresIn() const;

  bool register_user(const std::string& username, const std::string& password,
                     const std::string& confirm_password);
  bool check_email_verification();
  bool reset_password(const std::string& email);
  void resend_email_verification();
  nlohmann::ordered_json delete_user_account();
  bool login_user(const std::string& username, const std::string& password);
  bool register_social_user(const std::string& access_token, const std::string& provider_id,
                            const std::string& request_uri);
  bool login_social_user(const std::string& access_token, const std::string& provider_id,
                         const std::string& request_uri);
  bool refresh_token();
  // Forgets the account record, so nothing can act on an account that signed out.
  void sign_out();

  const std::optional<nlohmann::ordered_json>& authdata() const { return _authdata; }
  const nlohmann::json& config() const { return _config; }

 private:
  std::optional<std::string> field(const char* name) const;
  const std::string& id_token() const;  // throws without an account

  nlohmann::json _config;
  std::optional<nlohmann::ordered_json> _authdata;
  rest::Firebase _firebase;
  net::HttpSession _delete_session;  // the deletion is sent on its own, without retries
};

}  // namespace quorvel::auth
