// The tokens the node accepts: an immutable set, looked up by the digest of a presented token,
// and the one place that holds the current set, replaced as a whole when the file changes.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "auth/token_file.h"

namespace auth {

class TokenSet {
 public:
  TokenSet() = default;
  explicit TokenSet(std::vector<TokenEntry> entries) : entries_(std::move(entries)) {}

  // The entry whose digest is `digest`, or nothing. Compares against every entry, each in
  // constant time, so the time taken says nothing about how close a guess came, nor which
  // entry matched.
  const TokenEntry* find(const Digest& digest) const;

  std::size_t size() const { return entries_.size(); }
  const std::vector<TokenEntry>& entries() const { return entries_; }

 private:
  std::vector<TokenEntry> entries_;
};

// The current token set and the settings of access control. Requests take the set with one
// atomic load and keep it for as long as they run; a reload swaps in a new set, and the old one
// goes when its last request does. No lock is ever held across anything slow.
class AccessControl {
 public:
  AccessControl(std::shared_ptr<const TokenSet> tokens, bool protect_probes)
      : tokens_(std::move(tokens)), protect_probes_(protect_probes) {}

  std::shared_ptr<const TokenSet> tokens() const { return tokens_.load(std::memory_order_acquire); }
  void replace(std::shared_ptr<const TokenSet> tokens) {
    tokens_.store(std::move(tokens), std::memory_order_release);
  }
  // Whether GET /ping and GET /metrics need the "read" scope too.
  bool protect_probes() const { return protect_probes_; }

 private:
  std::atomic<std::shared_ptr<const TokenSet>> tokens_;
  const bool protect_probes_;
};

}  // namespace auth
