#include "auth/token_crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "common/multibase.h"

namespace auth {
namespace {

constexpr std::size_t kRandomBytes = 32;

struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The digest is fetched once: fetching it for every request would look it up among OpenSSL's
// providers, under a lock, each time.
const EVP_MD* sha256_method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

common::Result<std::string, std::string> new_token() {
  std::array<std::uint8_t, kRandomBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::array<char, 256> text{};
    ERR_error_string_n(ERR_get_error(), text.data(), text.size());
    return common::unexpected(std::string("the random generator failed: ") + text.data());
  }
  // Multibase's base64url text, without its base prefix.
  std::string encoded = common::multibase_encode(common::Multibase::Base64Url, bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return std::string(kTokenPrefix) + encoded.substr(1);
}

Digest token_digest(std::string_view token) {
  // One context per thread, reused: no allocation per request.
  thread_local std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  Digest d{};
  unsigned int length = 0;
  // A missing SHA-256 or a context that cannot be had leaves no sensible way on.
  if (!ctx || sha256_method() == nullptr ||
      EVP_DigestInit_ex2(ctx.get(), sha256_method(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), token.data(), token.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), d.data(), &length) != 1)
    std::abort();
  return d;
}

bool same_digest(const Digest& a, const Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex_digest(const Digest& d) {
  return common::multibase_encode(common::Multibase::Base16, d).substr(1);
}

}  // namespace auth
