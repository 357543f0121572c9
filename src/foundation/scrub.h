// Removal of credentials from any text before it is shown, logged, kept as a breadcrumb or sent.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The text with the values of secret-bearing parts replaced by "***":
// - query or form parameters key, token, access_token, id_token, refresh_token, idToken,
//   refreshToken, password, code, client_secret (names case-insensitive);
// - JSON string members of the same names;
// - the value of an Authorization header and the credential after "Bearer ".
// The ID token travels in the signalling URL ("/ws?token=") and the API key in the identity
// provider's query ("?key="), so every URL and error text goes through here.
std::string scrub_secrets(std::string_view text);

}  // namespace quorvel
