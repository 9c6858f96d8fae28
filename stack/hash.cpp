/*
 * Wraps OpenSSL's EVP digest: the constructor starts a context, update feeds it, finish takes the
 * result once and the destructor frees it.
 */
#include "stack/hash.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace stack {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Allocation failure of a hash context leaves no sensible way on.
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    std::abort();
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty span may hold a null pointer, and leaving it out does not change the digest.
  if (bytes.empty()) return;
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

HashValue Sha256::finish() {
  HashValue h{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), h.data(), &len);
  return h;
}

HashValue sha256(std::span<const std::uint8_t> bytes) {
  Sha256 s;
  s.update(bytes);
  return s.finish();
}

}  // namespace stack
