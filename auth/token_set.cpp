#include "auth/token_set.h"

#include <openssl/crypto.h>

#include <string>

#include "auth/token_crypto.h"

namespace auth {
namespace {

// Serial numbers of sets and of access controls: an address can be reused once its object is
// gone, a serial number cannot.
std::atomic<std::uint64_t> g_sets{0};
std::atomic<std::uint64_t> g_instances{0};

// A thread's last lookup: which set, the token as presented, what it found. The token is wiped
// before it is replaced and when the thread ends, so that no copy of it stays in freed memory.
struct LastToken {
  std::uint64_t set = 0;
  std::string token;
  const TokenEntry* entry = nullptr;

  LastToken() = default;
  LastToken(const LastToken&) = delete;
  LastToken& operator=(const LastToken&) = delete;
  ~LastToken() { wipe(); }
  void wipe() { OPENSSL_cleanse(token.data(), token.size()); }
};
thread_local LastToken t_last;

// A thread's reference to the current set of one AccessControl.
struct View {
  std::uint64_t owner = 0;
  std::uint64_t version = 0;
  std::shared_ptr<const TokenSet> tokens;
};
thread_local View t_view;

}  // namespace

TokenSet::TokenSet(std::vector<TokenEntry> entries)
    : entries_(std::move(entries)), serial_(++g_sets) {}

const TokenEntry* TokenSet::find_token(std::string_view token) const {
  LastToken& last = t_last;
  // The entry found is valid while the set lives, and the caller holds the set.
  if (last.set == serial_ && last.token.size() == token.size() &&
      CRYPTO_memcmp(last.token.data(), token.data(), token.size()) == 0)
    return last.entry;
  const TokenEntry* entry = find(token_digest(token));
  last.set = serial_;
  last.token.assign(token.data(), token.size());
  last.entry = entry;
  return entry;
}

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

AccessControl::AccessControl(std::shared_ptr<const TokenSet> tokens, bool protect_probes)
    : id_(++g_instances), protect_probes_(protect_probes), tokens_(std::move(tokens)) {}

std::shared_ptr<const TokenSet> AccessControl::tokens() const {
  View& view = t_view;
  if (view.owner != id_ || view.version != version_.load(std::memory_order_acquire)) {
    std::shared_ptr<const TokenSet> current;
    std::uint64_t version = 0;
    {
      std::lock_guard lock(mutex_);
      current = tokens_;
      version = version_.load(std::memory_order_relaxed);
    }
    // This thread's own control block: the copies handed out below count there.
    auto holder = std::make_shared<std::shared_ptr<const TokenSet>>(std::move(current));
    view.tokens = std::shared_ptr<const TokenSet>(holder, holder->get());
    view.owner = id_;
    view.version = version;
  }
  return view.tokens;
}

void AccessControl::replace(std::shared_ptr<const TokenSet> tokens) {
  std::lock_guard lock(mutex_);
  tokens_ = std::move(tokens);
  version_.fetch_add(1, std::memory_order_release);
}

}  // namespace auth
