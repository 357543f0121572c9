/*
 * Makes RSA and P-256 keys with OpenSSL, returns them as PEM text, and checks SHA-256 signatures
 * against a public PEM. Keys pass through memory BIOs into strings, and the unique_ptr aliases
 * free the OpenSSL objects on return or throw.
 */
#include "support/rsa_key.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

namespace quorvel::testing {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::string bio_text(BIO* b) {
  char* data = nullptr;
  // The bytes belong to the BIO and carry no terminating NUL, so the length is needed and the copy
  // must happen before the BIO is freed.
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string private_pem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()), BIO_free);
  // A null cipher writes the key unencrypted.
  PEM_write_bio_PKCS8PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(b.get());
}

}  // namespace

RsaKey make_rsa_key(int bits) {
  Pkey k(EVP_RSA_gen(static_cast<unsigned>(bits)), EVP_PKEY_free);
  if (!k) throw std::runtime_error("RSA key generation failed");
  Bio pub(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(pub.get(), k.get());
  return {private_pem(k.get()), bio_text(pub.get())};
}

std::string make_ec_key_pem() {
  Pkey k(EVP_EC_gen("P-256"), EVP_PKEY_free);
  return private_pem(k.get());
}

bool verify_rs256(const std::string& public_pem, const std::string& data, const std::string& signature) {
  Bio b(BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())), BIO_free);
  Pkey k(PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!k || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k.get()) != 1) return false;
  // Only 1 means a match; 0 for a mismatch and negative error codes both become false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

}  // namespace quorvel::testing
