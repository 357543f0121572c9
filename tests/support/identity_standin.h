// The identity provider stand-in (tools/standins/identity_provider.py) as a test fixture:
// started on a free 127.0.0.1 port with a test-CA certificate, controlled over HTTPS.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "net/http_session.h"
#include "support/process.h"

namespace quorvel::testing {

class IdentityStandin {
 public:
  static constexpr const char* kApiKey = "AIzaStandinKey-0123456789abcdefghijklmn";
  static constexpr const char* kClientId = "standin-client.apps.example";
  static constexpr const char* kClientSecret = "GOCSPX-standin-secret-0123456789abc";

  IdentityStandin();
  // Accepts api_key instead of kApiKey (the key a program was built with).
  explicit IdentityStandin(const std::string& api_key);
  ~IdentityStandin();

  std::string base() const { return "https://localhost:" + std::to_string(port); }
  std::string ca_bundle() const;
  net::HttpSession session(int retries = 0) const;

  // Control endpoints.
  nlohmann::json requests() const;  // recorded requests, oldest first
  void reset() const;               // forget recorded requests and queued behaviours
  void add_account(const std::string& email, const std::string& password, bool verified) const;
  void set_verified(const std::string& email, bool verified) const;
  void behaviour(const nlohmann::json& b) const;  // {"mode": "pass"|"slow"|"drop"|"html500"|"error", ...}
  nlohmann::json mails() const;
  nlohmann::json counters() const;
  void google(const std::string& mode, const std::string& email = "google.user@example.com") const;
  nlohmann::json account(const std::string& email) const;
  // An access token that the fake Google issued for that address.
  void google_token(const std::string& token, const std::string& email) const;
  // E-mail enumeration protection: failed e-mail sign-ins answer INVALID_LOGIN_CREDENTIALS.
  void protection(bool on) const;
  // {"disabled": bool, "stale": bool, "revoked": true, "removed": true} for that account.
  void account_state(const std::string& email, const nlohmann::json& state) const;
  // The next call of the operation ("getAccountInfo", "/v1/token", ...) answers that reason.
  void fail_next(const std::string& operation, const std::string& reason) const;

  int port = 0;
  int drop_port = 0;
  int stall_port = 0;

 private:
  nlohmann::json control(const std::string& path, const nlohmann::json& body = nullptr) const;
  std::unique_ptr<Subprocess> _process;
};

}  // namespace quorvel::testing
