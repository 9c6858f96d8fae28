// SHA-256, the digest behind object ids, chunk ids and content hashes.
#pragma once

#include <cstdint>
#include <span>

#include "stack/cursor.h"

namespace stack {

HashValue sha256(std::span<const std::uint8_t> bytes);

// Incremental form, for content hashed piece by piece (a file read in chunks).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // Ends the hash; the object must not be updated afterwards.
  HashValue finish();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};

}  // namespace stack
