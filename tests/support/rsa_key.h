// Throw-away keys for signature tests.
#pragma once

#include <string>

namespace quorvel::testing {

struct RsaKey {
  std::string private_pem;  // PKCS#8
  std::string public_pem;   // SubjectPublicKeyInfo
};

RsaKey make_rsa_key(int bits = 2048);
std::string make_ec_key_pem();
bool verify_rs256(const std::string& public_pem, const std::string& data, const std::string& signature);

}  // namespace quorvel::testing
