/*
 * Checks token creation from three sides: the base64url coding, a complete RS256 token, and keys
 * that must be refused. The token test signs claims with a private key, cuts the result at its
 * dots, decodes header and payload, and verifies the signature with the public key.
 */
#include "auth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "foundation/errors.h"
#include "support/rsa_key.h"

namespace quorvel::auth {
namespace {

// Text after the last dot is pushed once the loop ends, so "a.b.c" gives three parts and an empty
// string gives one empty part.
std::vector<std::string> split(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1)
    parts.push_back(token.substr(start, dot - start));
  parts.push_back(token.substr(start));
  return parts;
}

TEST(AuthJwt, Base64UrlRoundTrip) {
  // Lengths 1, 2 and 3 cover each remainder modulo 3, all without padding. Bytes fb ff split into
  // 62, 63 and 60, hence "-_8", which exercises both URL-safe characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"foob", "Zm9vYg"}};
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base64url(raw), text);
    EXPECT_EQ(base64url_decode(text), raw);
  }
}

TEST(AuthJwt, SignedWithRs256AndVerifiedByThePublicKey) {
  const auto key = testing::make_rsa_key();
  nlohmann::ordered_json claims{{"iss", "sa@example.iam"},
                                {"sub", "sa@example.iam"},
                                {"aud", "https://aud"},
                                {"uid", "u-1"},
                                {"claims", {{"premium", true}}}};
  const auto token = generate_jwt(claims, key.private_pem, std::chrono::minutes(60));
  const auto parts = split(token);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(base64url_decode(parts[0]), R"({"alg":"RS256","typ":"JWT"})");
  const auto body = nlohmann::json::parse(base64url_decode(parts[1]));
  EXPECT_EQ(body["iss"], "sa@example.iam");
  EXPECT_EQ(body["uid"], "u-1");
  EXPECT_EQ(body["claims"]["premium"], true);
  // The 60 minutes passed in must appear as 3600 seconds.
  EXPECT_EQ(body["exp"].get<long long>() - body["iat"].get<long long>(), 3600);
  EXPECT_EQ(body["nbf"], body["iat"]);
  EXPECT_EQ(base64url_decode(body["jti"].get<std::string>()).size(), 16u);

  const std::string signing_input = parts[0] + "." + parts[1];
  EXPECT_TRUE(testing::verify_rs256(key.public_pem, signing_input, base64url_decode(parts[2])));
  std::string tampered = signing_input;
  // Flipping one bit of the payload's last character must be enough to break the signature.
  tampered[tampered.size() - 1] ^= 1;
  EXPECT_FALSE(testing::verify_rs256(key.public_pem, tampered, base64url_decode(parts[2])));
}

TEST(AuthJwt, RejectsKeysThatAreNotRsa) {
  EXPECT_THROW(generate_jwt({}, "not a key", std::chrono::minutes(1)), ValueError);
  EXPECT_THROW(generate_jwt({}, testing::make_ec_key_pem(), std::chrono::minutes(1)), ValueError);
}

}  // namespace
}  // namespace quorvel::auth
