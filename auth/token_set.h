// The tokens the node accepts: an immutable set, looked up by the digest of a presented token,
// and the one place that holds the current set, replaced as a whole when the file changes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "auth/token_file.h"

namespace auth {

class TokenSet {
 public:
  TokenSet() : TokenSet(std::vector<TokenEntry>{}) {}
  explicit TokenSet(std::vector<TokenEntry> entries);
  // A copy would share the serial number that a thread's remembered entry is tied to, and that
  // entry points into this set's own vector: sets are shared by pointer, never copied or moved.
  TokenSet(const TokenSet&) = delete;
  TokenSet& operator=(const TokenSet&) = delete;

  // The entry whose digest is `digest`, or nothing. Compares against every entry, each in
  // constant time, so the time taken says nothing about how close a guess came, nor which
  // entry matched.
  const TokenEntry* find(const Digest& digest) const;
  // The entry of a token as presented: find() of its SHA-256. Each thread remembers the last
  // token it looked up in this set and its entry, and a token equal to it (compared in constant
  // time) skips the hash: clients send the same token request after request.
  const TokenEntry* find_token(std::string_view token) const;

  std::size_t size() const { return entries_.size(); }
  const std::vector<TokenEntry>& entries() const { return entries_; }

 private:
  std::vector<TokenEntry> entries_;
  std::uint64_t serial_;  // tells sets apart in the threads' memory of the last token
};

// The current token set and the settings of access control. A reload swaps in a new set as a
// whole; a request takes the set once and keeps it for as long as it runs, and the old set goes
// when its last request does. Each thread keeps its own reference to the current set, counted in
// a control block of its own, so that requests on different threads never write the same
// reference count: taking the set is one atomic load of the version when nothing changed. The
// mutex guards only the swap and the copy of a new set, never anything slow.
class AccessControl {
 public:
  AccessControl(std::shared_ptr<const TokenSet> tokens, bool protect_probes);

  std::shared_ptr<const TokenSet> tokens() const;
  void replace(std::shared_ptr<const TokenSet> tokens);
  // Whether GET /ping and GET /metrics need the "read" scope too.
  bool protect_probes() const { return protect_probes_; }

 private:
  const std::uint64_t id_;  // tells instances apart in the threads' views
  const bool protect_probes_;
  mutable std::mutex mutex_;
  std::shared_ptr<const TokenSet> tokens_;  // guarded by mutex_
  std::atomic<std::uint64_t> version_{1};   // raised by every replace
};

}  // namespace auth
