/*
 * Converts bytes to and from unpadded base64url and signs RS256 tokens with OpenSSL. generate_jwt
 * adds the times and a random id to the claims, joins the encoded header and claims with a dot,
 * signs exactly that text and appends the encoded signature.
 */
#include "auth/jwt.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>

#include "foundation/errors.h"
#include "net/py_json.h"

namespace quorvel::auth {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

// Three bytes become four characters; a remainder of one byte gives two and of two bytes gives
// three. For "M" (0x4D), v is 0x4D0000, the two 6-bit groups are 19 and 16, and the result is
// "TQ".
std::string base64url(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  // Goes through unsigned char because a negative char would sign-extend and overwrite the
  // neighbouring bytes in v.
  const auto b = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    const unsigned v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string base64url_decode(std::string_view text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const char* p = std::char_traits<char>::find(kAlphabet, 64, c);
    if (!p) {
      if (c == '=') break;
      throw ValueError("invalid base64url text");
    }
    // Old bits may run off the top of acc, since only the lowest ones are read. For "TQ", acc
    // becomes 19 and then 1232 with 12 bits held; 1232 >> 4 is 77, "M", and the 4 bits left at the
    // end are dropped.
    acc = (acc << 6) | static_cast<unsigned>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string generate_jwt(const nlohmann::ordered_json& claims, const std::string& private_key_pem,
                         std::chrono::seconds lifetime) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  // The header below promises RS256, so a readable key of another type, such as EC, has to be
  // refused here.
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA"))
    throw ValueError("The service account key is not an RSA private key");

  unsigned char jti[16];
  if (RAND_bytes(jti, sizeof jti) != 1) throw Error("No random bytes for the token id");
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The four fields are set on a copy after the caller's claims, so they replace any of the same
  // name.
  nlohmann::ordered_json body = claims;
  body["jti"] = base64url(std::string_view(reinterpret_cast<const char*>(jti), sizeof jti));
  body["nbf"] = now;
  body["iat"] = now;
  body["exp"] = now + lifetime.count();

  const nlohmann::ordered_json header{{"typ", "JWT"}, {"alg", "RS256"}};
  const std::string signing_input = base64url(net::dumps(header, net::kCompactSorted)) + "." +
                                    base64url(net::dumps(body, net::kCompactSorted));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // The call with a null buffer only asks for the largest signature size; the second call signs
  // and sets the real length, hence the resize. A 2048-bit key gives 256 bytes, or 342 characters
  // once encoded.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1)
    throw Error("Signing the token failed");
  std::string signature(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1)
    throw Error("Signing the token failed");
  signature.resize(len);
  return signing_input + "." + base64url(signature);
}

}  // namespace quorvel::auth
