/*
 * Builds the identity provider's requests and checks the replies. A Firebase holds the key, the
 * endpoints and one shared HTTP session, and its auth() hands out Auth objects that work with
 * them. Most operations only choose an operation name and a JSON body and pass through
 * relying_party() to post(), which sends them and turns an error status into an exception. Token
 * refresh and password change live under other base addresses, so they call post() directly.
 * create_custom_token sends nothing; it signs a token locally that sign_in_with_custom_token can
 * then exchange.
 */
#include "auth/identity_rest.h"

#include <cstdlib>

#include "auth/jwt.h"
#include "foundation/config.h"
#include "foundation/errors.h"
#include "foundation/http_reply.h"
#include "net/py_json.h"

namespace quorvel::auth::rest {
namespace {

std::string setting_or(const char* name, const char* built_in) { return setting(name, built_in); }

// The audience of a custom token: the provider's fixed identifier, whichever host serves the
// accounts endpoint (a staging host or a local emulator would otherwise make the token invalid).
constexpr const char* kCustomTokenAudience =
    "https://identitytoolkit.googleapis.com/google.identity.identitytoolkit.v1.IdentityToolkit";

}  // namespace

// The values are matched to the members by position, so their order must stay relying_party,
// secure_token, accounts. A configured base should have no trailing slash, because the paths
// appended to it begin with one.
Endpoints Endpoints::from_settings() {
  return {setting_or("QUORVEL_IDENTITY_BASE", "https://www.googleapis.com"),
          setting_or("QUORVEL_SECURE_TOKEN_BASE", "https://securetoken.googleapis.com"),
          setting_or("QUORVEL_ACCOUNTS_BASE", "https://identitytoolkit.googleapis.com")};
}

std::string relying_party_url(const Endpoints& endpoints, const std::string& operation,
                              const std::string& api_key) {
  // The key is appended as it stands, without percent-encoding. For "getAccountInfo" the part
  // after the host is /identitytoolkit/v3/relyingparty/getAccountInfo?key= followed by the key.
  return endpoints.relying_party + "/identitytoolkit/v3/relyingparty/" + operation + "?key=" + api_key;
}

net::RequestOptions json_request(const nlohmann::ordered_json& body) {
  net::RequestOptions o;
  o.headers.set("content-type", "application/json; charset=UTF-8");
  o.data = net::dumps(body);
  return o;
}

Auth::Auth(std::string api_key, std::shared_ptr<const net::HttpSession> requests,
           std::optional<ServiceAccountCredentials> credentials, Endpoints endpoints)
    : api_key(std::move(api_key)),
      requests(std::move(requests)),
      credentials(std::move(credentials)),
      _endpoints(std::move(endpoints)) {}

nlohmann::ordered_json Auth::post(const std::string& url, const nlohmann::ordered_json& body) const {
  const auto reply = requests->post(url, json_request(body));
  // Has to come before the JSON is handed back, or an error reply would reach the callers looking
  // like a result.
  raise_detailed_error<FirebaseException>(reply);
  return reply.json();
}

nlohmann::ordered_json Auth::relying_party(const std::string& operation,
                                           const nlohmann::ordered_json& body) const {
  return post(relying_party_url(_endpoints, operation, api_key), body);
}

nlohmann::ordered_json Auth::sign_in_with_email_and_password(const std::string& email,
                                                             const std::string& password) const {
  return relying_party("verifyPassword",
                       {{"email", email}, {"password", password}, {"returnSecureToken", true}});
}

nlohmann::ordered_json Auth::create_user_with_email_and_password(const std::string& email,
                                                                 const std::string& password) const {
  return relying_party("signupNewUser",
                       {{"email", email}, {"password", password}, {"returnSecureToken", true}});
}

nlohmann::ordered_json Auth::refresh(const std::string& refresh_token) const {
  const auto reply = post(_endpoints.secure_token + "/v1/token?key=" + api_key,
                          {{"grantType", "refresh_token"}, {"refreshToken", refresh_token}});
  // The reply is const, and operator[] on a const JSON object is undefined for a missing key, so
  // each key is tested before it is read below. A reply that is not an object fails on the first
  // one, user_id. The return then renames the keys from snake_case to the camelCase that the other
  // requests use.
  for (const char* k : {"user_id", "id_token", "refresh_token"})
    if (!reply.is_object() || !reply.contains(k))
      throw ValueError(std::string("The token refresh reply has no ") + k);
  return {
      {"userId", reply["user_id"]}, {"idToken", reply["id_token"]}, {"refreshToken", reply["refresh_token"]}};
}

nlohmann::ordered_json Auth::get_account_info(const std::string& id_token) const {
  return relying_party("getAccountInfo", {{"idToken", id_token}});
}

nlohmann::ordered_json Auth::send_email_verification(const std::string& id_token) const {
  // Both kinds of mail use this one operation and differ in requestType. Verification names the
  // account by its ID token, while a password reset can only name it by email, since that user
  // cannot sign in.
  return relying_party("getOobConfirmationCode",
                       {{"requestType", REQUEST_TYPE::VERIFY_EMAIL}, {"idToken", id_token}});
}

nlohmann::ordered_json Auth::send_password_reset_email(const std::string& email) const {
  return relying_party("getOobConfirmationCode",
                       {{"requestType", REQUEST_TYPE::PASSWORD_RESET}, {"email", email}});
}

nlohmann::ordered_json Auth::social_signup(const std::string& access_token, const std::string& provider_id,
                                           const std::string& request_uri) const {
  // Form-encoded, so a token with "&", "=" or "+" reaches the provider intact.
  const std::string post_body =
      "access_token=" + net::form_quote(access_token) + "&providerId=" + net::form_quote(provider_id);
  // postBody is a form-encoded string carried inside the JSON body, so it is quoted once as a form
  // and then again as JSON. The token "a+b" for google.com gives
  // access_token=a%2Bb&providerId=google.com.
  return relying_party("verifyAssertion", {{"postBody", post_body},
                                           {"requestUri", request_uri},
                                           {"returnSecureToken", true},
                                           {"returnIdpCredential", true}});
}

// Sends the new password along with the code, so a successful call is the reset itself and not
// merely a check of the code.
nlohmann::ordered_json Auth::verify_password_reset_code(const std::string& reset_code,
                                                        const std::string& new_password) const {
  return relying_party("resetPassword", {{"oobCode", reset_code}, {"newPassword", new_password}});
}

nlohmann::ordered_json Auth::sign_in_with_custom_token(const std::string& token) const {
  return relying_party("verifyCustomToken", {{"returnSecureToken", true}, {"token", token}});
}

nlohmann::ordered_json Auth::change_password(const std::string& idToken, const std::string& password,
                                             bool returnSecureToken) const {
  return post(_endpoints.accounts + "/v1/accounts:update?key=" + api_key,
              {{"idToken", idToken}, {"password", password}, {"returnSecureToken", returnSecureToken}});
}

// The service account is both issuer and subject, while uid names the user to be signed in.
// generate_jwt adds the times and the token id; 60 minutes makes "exp" equal to "iat" + 3600, the
// longest life the provider accepts for a custom token.
std::string Auth::create_custom_token(const std::string& uid,
                                      const std::optional<nlohmann::ordered_json>& additional_claims) const {
  if (!credentials) throw ValueError("No service-account credentials for a custom token");
  nlohmann::ordered_json claims{{"iss", credentials->service_account_email},
                                {"sub", credentials->service_account_email},
                                {"aud", kCustomTokenAudience},
                                {"uid", uid}};
  // The extra claims are nested under their own key, so a caller's "uid" or "aud" cannot replace
  // the ones set above.
  if (additional_claims && !additional_claims->empty()) claims["claims"] = *additional_claims;
  return generate_jwt(claims, credentials->_private_key_pkcs8_pem, std::chrono::minutes(60));
}

// Leaves credentials empty. They have to be assigned before auth() is called if the resulting Auth
// is to create custom tokens.
Firebase::Firebase(const nlohmann::json& config, Endpoints endpoints, net::SessionOptions session)
    : endpoints(std::move(endpoints)) {
  if (!config.is_object() || !config.contains("apiKey") || !config["apiKey"].is_string())
    throw ValueError("The identity configuration has no \"apiKey\"");
  api_key = config["apiKey"].get<std::string>();
  // Overrides whatever retry count the caller put in the session options.
  session.retries = 3;
  requests = std::make_shared<const net::HttpSession>(std::move(session));
}

// Copies the key, credentials and endpoints as they are now, so later changes to this object do
// not reach an Auth already handed out. The session is shared by pointer, which lets an Auth
// outlive its Firebase.
Auth Firebase::auth() const { return Auth(api_key, requests, credentials, endpoints); }

Firebase initialize(const nlohmann::json& config, Endpoints endpoints, net::SessionOptions session) {
  return Firebase(config, std::move(endpoints), std::move(session));
}

}  // namespace quorvel::auth::rest
