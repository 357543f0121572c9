// Google sign-in for installed applications: the browser is opened at the consent page and
// the answer comes back to a listener on the loopback address (authorization code with PKCE).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "net/http_session.h"

namespace quorvel::auth {

// A failed, refused or abandoned Google sign-in. Its text is fit for the user.
class GoogleAuthError : public Error {
 public:
  using Error::Error;
};

// Opens the address in a browser; false when no browser could be started.
using BrowserOpener = std::function<bool(const std::string& url)>;

// The desktop's default browser (xdg-open; open on macOS), started with an argument vector,
// never through a shell.
bool open_in_system_browser(const std::string& url);

struct GoogleAuthOptions {
  std::string config_path = ":/configs/client_secret_google.json";
  BrowserOpener opener;                                        // empty: the system browser
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};  // wait for the redirect
  int first_port = 8001;                                       // the first call's port
  int port_attempts = 10;                                      // ports tried per call when one is taken
  net::SessionOptions session;                                 // for the code exchange
};

class GoogleAuth {
 public:
  static constexpr int kFirstPort = 8001;
  static const std::vector<std::string>& scopes();
  static constexpr const char* kSuccessMessage = "The auth flow is complete; you may close this window.";
  static constexpr const char* kPromptMessage = "Please visit this URL: {url}";

  // Reads the client configuration from options.config_path (a Qt resource or file).
  explicit GoogleAuth(GoogleAuthOptions options = {});
  // Uses the given client configuration, an object with the member "installed".
  GoogleAuth(const nlohmann::json& client_config, GoogleAuthOptions options);

  // Runs the browser flow and gives the access token. Blocks until the redirect arrives or
  // the time-out. Throws GoogleAuthError (refused, state mismatch, time-out, browser not
  // started, no free port, a second flow while one runs), quorvel::ConnectionError or
  // quorvel::Timeout for the code exchange.
  std::string get_access_token();

  int port() const { return _port; }
  const std::string& auth_uri() const { return _auth_uri; }
  const std::string& token_uri() const { return _token_uri; }

 private:
  void configure(const nlohmann::json& client_config);
  std::string exchange_code(const std::string& code, const std::string& redirect_uri,
                            const std::string& verifier);

  GoogleAuthOptions _options;
  std::string _client_id;
  std::string _client_secret;
  std::string _auth_uri;
  std::string _token_uri;
  int _port = kFirstPort;
  std::mutex _flow;  // one browser flow at a time
  std::optional<net::HttpSession> _session;
};

}  // namespace quorvel::auth
