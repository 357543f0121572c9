// The identity provider's REST interface: each account operation is one HTTPS POST of a
// small JSON object; the reply's status is tested and its JSON object handed back.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "net/http_session.h"

namespace quorvel::auth::rest {

// Out-of-band request types.
struct REQUEST_TYPE {
  static constexpr const char* NEW_EMAIL_ACCEPT = "NEW_EMAIL_ACCEPT";
  static constexpr const char* OLD_EMAIL_AGREE = "OLD_EMAIL_AGREE";
  static constexpr const char* PASSWORD_RESET = "PASSWORD_RESET";
  static constexpr const char* VERIFY_EMAIL = "VERIFY_EMAIL";
};

// Base addresses (scheme and host) of the provider's three endpoints.
struct Endpoints {
  std::string relying_party;  // + "/identitytoolkit/v3/relyingparty/<operation>"
  std::string secure_token;   // + "/v1/token"
  std::string accounts;       // + "/v1/accounts:update"

  // QUORVEL_IDENTITY_BASE, QUORVEL_SECURE_TOKEN_BASE and QUORVEL_ACCOUNTS_BASE, else the
  // provider's public hosts.
  static Endpoints from_settings();
};

struct ServiceAccountCredentials {
  std::string service_account_email;
  std::string _private_key_pkcs8_pem;
};

class Auth {
 public:
  Auth(std::string api_key, std::shared_ptr<const net::HttpSession> requests,
       std::optional<ServiceAccountCredentials> credentials, Endpoints endpoints);

  // Each blocks until the reply is read. An error status throws FirebaseException with the
  // reply's text; transport failures throw the HTTP client's ConnectionError or Timeout.
  nlohmann::ordered_json sign_in_with_email_and_password(const std::string& email,
                                                         const std::string& password) const;
  nlohmann::ordered_json create_user_with_email_and_password(const std::string& email,
                                                             const std::string& password) const;
  // {"userId", "idToken", "refreshToken"} from the secure-token reply.
  nlohmann::ordered_json refresh(const std::string& refresh_token) const;
  nlohmann::ordered_json get_account_info(const std::string& id_token) const;
  nlohmann::ordered_json send_email_verification(const std::string& id_token) const;
  nlohmann::ordered_json send_password_reset_email(const std::string& email) const;
  nlohmann::ordered_json social_signup(const std::string& access_token, const std::string& provider_id,
                                       const std::string& request_uri) const;
  nlohmann::ordered_json verify_password_reset_code(const std::string& reset_code,
                                                    const std::string& new_password) const;
  nlohmann::ordered_json sign_in_with_custom_token(const std::string& token) const;
  nlohmann::ordered_json change_password(const std::string& idToken, const std::string& password,
                                         bool returnSecureToken = false) const;
  // RS256 token for the custom-token sign-in; needs service-account credentials.
  std::string create_custom_token(
      const std::string& uid,
      const std::optional<nlohmann::ordered_json>& additional_claims = std::nullopt) const;

  const std::string api_key;
  const std::shared_ptr<const net::HttpSession> requests;
  const std::optional<ServiceAccountCredentials> credentials;

 private:
  nlohmann::ordered_json relying_party(const std::string& operation,
                                       const nlohmann::ordered_json& body) const;
  nlohmann::ordered_json post(const std::string& url, const nlohmann::ordered_json& body) const;
  Endpoints _endpoints;
};

class Firebase {
 public:
  // Reads "apiKey" of the identity web configuration; throws ValueError without it.
  explicit Firebase(const nlohmann::json& config, Endpoints endpoints = Endpoints::from_settings(),
                    net::SessionOptions session = {});
  Auth auth() const;

  std::string api_key;
  std::optional<ServiceAccountCredentials> credentials;
  std::shared_ptr<const net::HttpSession> requests;  // 3 connection retries
  Endpoints endpoints;
};

Firebase initialize(const nlohmann::json& config, Endpoints endpoints = Endpoints::from_settings(),
                    net::SessionOptions session = {});

// The relying-party operation's address with the key, as the provider expects it.
std::string relying_party_url(const Endpoints& endpoints, const std::string& operation,
                              const std::string& api_key);
// Request headers and body text of every identity request.
net::RequestOptions json_request(const nlohmann::ordered_json& body);

}  // namespace quorvel::auth::rest
