// Signed JSON Web Tokens (compact JWS, RS256) over OpenSSL 3.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvel::auth {

std::string base64url(std::string_view bytes);  // without padding
std::string base64url_decode(std::string_view text);

// Adds "iat", "nbf", "exp" (iat + lifetime) and a random "jti" to the claims, writes header
// {"alg":"RS256","typ":"JWT"} and the claims as compact JSON with sorted keys, and signs
// both with the RSA private key (PEM, PKCS#8 or PKCS#1). Throws quorvel::ValueError when the
// key is not an RSA private key.
std::string generate_jwt(const nlohmann::ordered_json& claims, const std::string& private_key_pem,
                         std::chrono::seconds lifetime);

}  // namespace quorvel::auth
