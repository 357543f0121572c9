/*
 * Signs a user in to Google with the OAuth authorization code flow and PKCE, and returns an access
 * token. configure() takes the client data from the "installed" object and must succeed before
 * anything else. get_access_token() then starts a loopback server, sends the browser to the
 * consent page, waits for the redirect and checks it, and exchange_code() trades the code for the
 * token. One object runs one sign-in at a time, and its port choice carries over to the next.
 */
#include "auth/google.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <iostream>
#include <thread>

#include "auth/oauth_loopback.h"
#include "foundation/config.h"
#include "foundation/log.h"

extern char** environ;

namespace quorvel::auth {
namespace {

auto lg = get_logger("auth.google");

std::string required(const nlohmann::json& installed, const char* name) {
  if (!installed.contains(name) || !installed[name].is_string() || installed[name].get<std::string>().empty())
    throw ValueError(std::string("The Google client configuration has no \"") + name + "\"");
  return installed[name].get<std::string>();
}

std::string env_or(const char* name, const std::string& fallback) { return setting(name, fallback); }

// Provider error codes are outside input: keep only the characters such codes use.
std::string safe_code(std::string_view code) {
  std::string out;
  // At most the first 64 characters are looked at. "access_denied" passes unchanged, "bad code!"
  // becomes "badcode", and a code with nothing left becomes "unknown". The cast matters because
  // std::isalnum is undefined for negative char values.
  for (char c : code.substr(0, 64))
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') out += c;
  return out.empty() ? "unknown" : out;
}

std::optional<std::string> param(const net::Params& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace

bool open_in_system_browser(const std::string& url) {
#ifdef __APPLE__
  const char* tool = "open";
#else
  const char* tool = "xdg-open";
#endif
  // The tool is started directly, not through a shell, so the "&" and "?" in the address need no
  // quoting. The array must end with a null pointer.
  std::vector<char*> argv{const_cast<char*>(tool), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, tool, nullptr, nullptr, argv.data(), environ) != 0) {
    QLOG_WARNING(lg, "cannot start {}", tool);
    return false;
  }
  // The opener may live as long as the browser; reap it without waiting here.
  std::thread([pid] {
    int status = 0;
    // Waits again when a signal interrupts the call. Without this wait the finished opener would
    // remain a zombie process. Its exit status is not examined, so the caller's true only means
    // that the tool was started.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

const std::vector<std::string>& GoogleAuth::scopes() {
  static const std::vector<std::string> s{"openid", "https://www.googleapis.com/auth/userinfo.email",
                                          "https://www.googleapis.com/auth/userinfo.profile"};
  return s;
}

GoogleAuth::GoogleAuth(const nlohmann::json& client_config, GoogleAuthOptions options)
    : _options(std::move(options)) {
  configure(client_config);
}

void GoogleAuth::configure(const nlohmann::json& client_config) {
  if (!client_config.is_object() || !client_config.contains("installed") ||
      !client_config["installed"].is_object())
    throw ValueError("The Google client configuration has no \"installed\" object");
  const auto& installed = client_config["installed"];
  _client_id = required(installed, "client_id");
  _client_secret = installed.value("client_secret", "");
  // required() runs before the setting is looked up, so the configuration must hold both addresses
  // even when settings override them.
  _auth_uri = env_or("QUORVEL_GOOGLE_AUTH_URI", required(installed, "auth_uri"));
  _token_uri = env_or("QUORVEL_GOOGLE_TOKEN_URI", required(installed, "token_uri"));
  if (!_options.opener) _options.opener = open_in_system_browser;
  _session.emplace(_options.session);
  _port = _options.first_port;
}

std::string GoogleAuth::get_access_token() {
  // A second call made during a sign-in fails at once instead of waiting. The lock is held until
  // the token exchange ends, which also protects _port between calls.
  std::unique_lock busy(_flow, std::try_to_lock);
  if (!busy.owns_lock()) throw GoogleAuthError("A Google sign-in is already in progress");

  std::optional<LoopbackRedirectServer> server;
  const int first = _port;
  for (int attempt = 0; attempt < _options.port_attempts; ++attempt) {
    try {
      server.emplace(_port);
      break;
    } catch (const PortInUse& e) {
      QLOG_INFO(lg, "{}; trying the next port", e.what());
      // The port moves on only if another attempt follows and 65535 is not passed. With a first
      // port of 8080 and three attempts, 8080, 8081 and 8082 are tried; _port then stays at 8082,
      // so the error below names the true range.
      if (attempt + 1 < _options.port_attempts && _port < 65535) {
        ++_port;
      } else {
        break;
      }
    } catch (const Error& e) {
      throw GoogleAuthError(std::string("The local sign-in server could not start: ") + e.what());
    }
  }
  if (!server)
    throw GoogleAuthError("No free local port for the Google sign-in (tried " + std::to_string(first) +
                          " to " + std::to_string(_port) + ")");

  // Built only after the server holds its port, since the redirect must reach that port. The token
  // request repeats the same text, because OAuth requires both values to match.
  const std::string redirect_uri = "http://localhost:" + std::to_string(_port) + "/";
  const std::string verifier = make_code_verifier();
  const std::string state = make_state();
  std::string scope;
  for (const auto& s : scopes()) scope += (scope.empty() ? "" : " ") + s;
  // An _auth_uri that already has a query is continued with "&". The address carries only the S256
  // hash of the verifier; the verifier itself goes out later, in the token request.
  const std::string url = _auth_uri + (_auth_uri.find('?') == std::string::npos ? "?" : "&") +
                          net::form_encode({{"response_type", "code"},
                                            {"client_id", _client_id},
                                            {"redirect_uri", redirect_uri},
                                            {"scope", scope},
                                            {"state", state},
                                            {"code_challenge", code_challenge_s256(verifier)},
                                            {"code_challenge_method", "S256"},
                                            {"access_type", "offline"}});
  std::string prompt = kPromptMessage;
  // The message must contain "{url}", whose length is the 5 here; without it find() gives npos and
  // replace() throws.
  prompt.replace(prompt.find("{url}"), 5, url);
  std::cout << prompt << std::endl;

  bool opened = false;
  try {
    opened = _options.opener(url);
  } catch (const std::exception& e) {
    QLOG_WARNING(lg, "browser opener failed: {}", e.what());
  }
  if (!opened) throw GoogleAuthError("The web browser could not be opened for the Google sign-in");

  const auto query = server->wait_for_redirect(_options.timeout);
  if (!query) throw GoogleAuthError("The Google sign-in timed out");
  // Checked before the error or code is used, so an answer to some other request is not acted on.
  // A missing state compares as unequal and is rejected too.
  if (param(*query, "state") != state) {
    server->answer(400, "The sign-in answer does not belong to this request.");
    throw GoogleAuthError("The Google sign-in answer did not match the request");
  }
  if (const auto error = param(*query, "error")) {
    server->answer(200, "The sign-in was not completed.");
    throw GoogleAuthError("The Google sign-in was refused (" + safe_code(*error) + ")");
  }
  const auto code = param(*query, "code");
  if (!code || code->empty()) {
    server->answer(400, "The sign-in answer carries no authorization code.");
    throw GoogleAuthError("The Google sign-in answer carried no authorization code");
  }
  server->answer(200, kSuccessMessage);
  // Frees the local port before the token request; on the throwing paths above, the optional's
  // destructor does it.
  server.reset();
  return exchange_code(*code, redirect_uri, verifier);
}

std::string GoogleAuth::exchange_code(const std::string& code, const std::string& redirect_uri,
                                      const std::string& verifier) {
  net::RequestOptions o;
  o.form = net::Params{{"grant_type", "authorization_code"}, {"code", code},
                       {"redirect_uri", redirect_uri},       {"client_id", _client_id},
                       {"client_secret", _client_secret},    {"code_verifier", verifier}};
  o.headers.set("Accept", "application/json");
  const auto r = _session->post(_token_uri, std::move(o));
  nlohmann::ordered_json body;
  try {
    body = r.json();
  } catch (const ValueError&) {
    // Null stands for an unreadable body and fails the is_object() tests below. A 502 with an HTML
    // page is thus reported as "status 502", a 400 whose error is "invalid_grant" by that code,
    // and a 200 without JSON as carrying no access token.
    body = nullptr;
  }
  if (r.status_code >= 400) {
    const std::string reason = body.is_object() && body.contains("error") && body["error"].is_string()
                                   ? safe_code(body["error"].get<std::string>())
                                   : "status " + std::to_string(r.status_code);
    throw GoogleAuthError("The Google sign-in was refused (" + reason + ")");
  }
  if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string())
    throw GoogleAuthError("The Google token reply carries no access token");
  QLOG_INFO(lg, "Google sign-in complete");
  return body["access_token"].get<std::string>();
}

}  // namespace quorvel::auth
