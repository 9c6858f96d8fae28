#include "auth/token_set.h"

#include "auth/token_crypto.h"

namespace auth {

const TokenEntry* TokenSet::find(const Digest& digest) const {
  const TokenEntry* found = nullptr;
  for (const TokenEntry& entry : entries_) {
    // No early exit: every entry is compared. Digests are unique in a set, so at most one
    // matches; the select below has no branch on the outcome.
    const bool same = same_digest(entry.sha256, digest);
    const auto mask = static_cast<std::uintptr_t>(0) - static_cast<std::uintptr_t>(same);
    found = reinterpret_cast<const TokenEntry*>((reinterpret_cast<std::uintptr_t>(&entry) & mask) |
                                                (reinterpret_cast<std::uintptr_t>(found) & ~mask));
  }
  return found;
}

}  // namespace auth
