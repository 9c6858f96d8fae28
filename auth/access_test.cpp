#include "auth/access.h"

#include <gtest/gtest.h>

#include <thread>

#include "auth/token_crypto.h"

namespace auth {
namespace {

using Outcome = Decision::Outcome;

TokenEntry entry(std::string name, Scopes scopes, std::string_view token,
                 std::optional<std::vector<std::string>> paths = std::nullopt) {
  TokenEntry e;
  e.name = std::move(name);
  e.scopes = scopes;
  e.paths = std::move(paths);
  e.sha256 = token_digest(token);
  return e;
}

constexpr Scopes kPin = static_cast<Scopes>(Scope::pin);
constexpr Scopes kRead = static_cast<Scopes>(Scope::read);
constexpr Scopes kDelete = static_cast<Scopes>(Scope::remove);

std::shared_ptr<const TokenSet> sample_set() {
  return std::make_shared<const TokenSet>(std::vector<TokenEntry>{
      entry("reader", kRead, "t-reader"),
      entry("pinner", kPin | kRead, "t-pinner", std::vector<std::string>{"photos"}),
      entry("admin", kPin | kRead | kDelete, "t-admin"),
  });
}

TEST(Access, DecidesEachRequestByItsTokenAndWhatTheRouteNeeds) {
  const auto set = sample_set();
  struct Case {
    std::optional<Scope> need;
    std::string authorization;  // "-": no field
    unsigned fields;
    Outcome outcome;
    std::string logged;
    std::string reason;  // a part of it
  };
  const Case cases[] = {
      {Scope::read, "-", 0, Outcome::missing, "(none)", "needs a token"},
      {Scope::read, "Bearer nope", 1, Outcome::unknown, "(unknown)", "not known"},
      {Scope::read, "Basic dXNlcjpwYXNz", 1, Outcome::unknown, "(unknown)", "not known"},
      {Scope::read, "Bearer", 1, Outcome::unknown, "(unknown)", ""},
      {Scope::read, "Bearer  ", 1, Outcome::unknown, "(unknown)", ""},
      {Scope::read, "Bearer t-reader x", 1, Outcome::unknown, "(unknown)", ""},
      {Scope::read, "Bearert-reader", 1, Outcome::unknown, "(unknown)", ""},
      {Scope::read, "Bearer T-READER", 1, Outcome::unknown, "(unknown)", ""},
      {Scope::read, "Bearer t-reader", 2, Outcome::unknown, "(unknown)", ""},
      {Scope::read, "Bearer t-reader", 1, Outcome::allow, "reader", ""},
      {Scope::read, "bEARER \t t-reader", 1, Outcome::allow, "reader", ""},
      {Scope::pin, "Bearer t-reader", 1, Outcome::forbidden, "reader",
       "token \"reader\" lacks the scope \"pin\""},
      {Scope::remove, "Bearer t-pinner", 1, Outcome::forbidden, "pinner",
       "token \"pinner\" lacks the scope \"delete\""},
      {Scope::remove, "Bearer t-admin", 1, Outcome::allow, "admin", ""},
      // Open routes let everything in and still name a known token.
      {std::nullopt, "-", 0, Outcome::allow, "(none)", ""},
      {std::nullopt, "Bearer nope", 1, Outcome::allow, "(unknown)", ""},
      {std::nullopt, "Bearer t-admin", 1, Outcome::allow, "admin", ""},
  };
  for (const Case& c : cases) {
    const Credentials presented{
        c.authorization == "-" ? std::string_view() : std::string_view(c.authorization), c.fields};
    const Decision d = authorize(set, presented, c.need);
    EXPECT_EQ(d.outcome, c.outcome) << c.authorization;
    EXPECT_EQ(log_name(d), c.logged) << c.authorization;
    EXPECT_NE(d.reason.find(c.reason), std::string::npos) << d.reason;
    EXPECT_EQ(d.status(), c.outcome == Outcome::allow       ? 200u
                          : c.outcome == Outcome::forbidden ? 403u
                                                            : 401u);
  }
  // No token set at all (none loaded yet) knows no token.
  EXPECT_EQ(authorize(nullptr, {"Bearer t-admin", 1}, Scope::read).outcome, Outcome::unknown);
}

TEST(Access, APinTokenMayPinOnlyBelowItsPaths) {
  const auto set = sample_set();
  const Decision pinner = authorize(set, {"Bearer t-pinner", 1}, Scope::pin);
  ASSERT_TRUE(pinner.allowed());
  EXPECT_TRUE(authorize_pin_path(pinner, "photos/2024").allowed());
  const Decision outside = authorize_pin_path(pinner, "photos-private/a");
  EXPECT_EQ(outside.outcome, Outcome::forbidden);
  EXPECT_EQ(outside.reason,
            "token \"pinner\" may not pin \"photos-private/a\": it may pin only below \"photos/\"");
  EXPECT_EQ(log_name(outside), "pinner");

  // Without paths, anything; with an empty list, nothing.
  const Decision admin = authorize(set, {"Bearer t-admin", 1}, Scope::pin);
  EXPECT_TRUE(authorize_pin_path(admin, "anything").allowed());
  const auto none = std::make_shared<const TokenSet>(
      std::vector<TokenEntry>{entry("none", kPin, "t-none", std::vector<std::string>{})});
  const Decision nothing =
      authorize_pin_path(authorize(none, {"Bearer t-none", 1}, Scope::pin), "a");
  EXPECT_EQ(nothing.reason, "token \"none\" may not pin \"a\": it may pin no path");
  // A refusal stays one.
  const Decision missing = authorize(set, {}, Scope::pin);
  EXPECT_EQ(authorize_pin_path(missing, "photos").outcome, Outcome::missing);
}

TEST(Access, TheSetFindsOnlyExactDigestsAndKeepsItselfAliveInADecision) {
  Decision d;
  {
    auto set = sample_set();
    for (const auto& e : set->entries()) EXPECT_EQ(set->find(e.sha256), &e);
    Digest near = set->entries()[1].sha256;
    near[31] ^= 1;
    EXPECT_EQ(set->find(near), nullptr);
    EXPECT_EQ(TokenSet().find(near), nullptr);
    d = authorize(set, {"Bearer t-admin", 1}, Scope::read);
  }
  // The set was replaced (dropped here); the request still holds its entry.
  ASSERT_TRUE(d.token);
  EXPECT_EQ(d.token->name, "admin");

  // The same token again, in this set and in others: each set answers for itself.
  const TokenSet without(std::vector<TokenEntry>{entry("a", kRead, "t-a")});
  const TokenSet with(std::vector<TokenEntry>{entry("a", kRead, "t-a"), entry("b", kRead, "t-b")});
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(without.find_token("t-b"), nullptr);
    ASSERT_NE(with.find_token("t-b"), nullptr);
    EXPECT_EQ(with.find_token("t-b")->name, "b");
    EXPECT_EQ(with.find_token("t-a")->name, "a");
    EXPECT_EQ(with.find_token("t-c"), nullptr);
  }
}

TEST(Access, TheLastTokenCheckedNeverAnswersForAnotherOrOutlivesItsSet) {
  const TokenSet set(
      std::vector<TokenEntry>{entry("one", kRead, "pinnode_token-1"), entry("two", kRead, "x")});
  // After each near miss the remembered token must still be told apart, and the token itself
  // still found: the miss replaced what the thread remembers.
  const std::string_view others[] = {"pinnode_token-2",
                                     "pinnode_token-",
                                     "pinnode_token-11",
                                     "Pinnode_token-1",
                                     "qinnode_token-1",
                                     "",
                                     std::string_view("pinnode_token-1\0", 16)};
  for (const std::string_view other : others) {
    ASSERT_EQ(set.find_token("pinnode_token-1"), &set.entries()[0]);
    EXPECT_EQ(set.find_token(other), nullptr) << other;
    EXPECT_EQ(set.find_token(other), nullptr) << other;  // remembered as unknown
    ASSERT_EQ(set.find_token("pinnode_token-1"), &set.entries()[0]);
  }

  // A reload: the token checked a moment ago is judged by the new set alone, also when the new
  // set is built where the old one was (the same address, a different set).
  std::optional<TokenSet> current;
  current.emplace(std::vector<TokenEntry>{entry("old", kRead, "pinnode_token-1")});
  ASSERT_NE(current->find_token("pinnode_token-1"), nullptr);
  current.reset();
  current.emplace(std::vector<TokenEntry>{entry("other", kRead, "pinnode_token-9")});
  EXPECT_EQ(current->find_token("pinnode_token-1"), nullptr);
  current.reset();
  current.emplace(std::vector<TokenEntry>{entry("renamed", kDelete, "pinnode_token-1")});
  ASSERT_NE(current->find_token("pinnode_token-1"), nullptr);
  EXPECT_EQ(current->find_token("pinnode_token-1")->name, "renamed");

  // Through the node's holder: a revoked token is refused by the next request on a thread that
  // has just let it through.
  AccessControl access(
      std::make_shared<const TokenSet>(std::vector<TokenEntry>{entry("a", kRead, "t-a")}), false);
  ASSERT_TRUE(authorize(access.tokens(), {"Bearer t-a", 1}, Scope::read).allowed());
  access.replace(std::make_shared<const TokenSet>());
  EXPECT_EQ(authorize(access.tokens(), {"Bearer t-a", 1}, Scope::read).outcome, Outcome::unknown);
}

TEST(Access, ARequestTakesTheSetInForceAndKeepsIt) {
  AccessControl access(
      std::make_shared<const TokenSet>(std::vector<TokenEntry>{entry("old", kRead, "t-old")}),
      false);
  const auto before = access.tokens();
  access.replace(
      std::make_shared<const TokenSet>(std::vector<TokenEntry>{entry("new", kRead, "t-new")}));
  EXPECT_FALSE(authorize(access.tokens(), {"Bearer t-old", 1}, Scope::read).allowed());
  EXPECT_TRUE(authorize(access.tokens(), {"Bearer t-new", 1}, Scope::read).allowed());
  // Other threads see the new set too.
  std::thread([&] {
    EXPECT_TRUE(authorize(access.tokens(), {"Bearer t-new", 1}, Scope::read).allowed());
  }).join();
  EXPECT_TRUE(authorize(before, {"Bearer t-old", 1}, Scope::read).allowed());
}

TEST(Access, NewTokensAreRecognisableAndDistinct) {
  const std::string a = new_token().value();
  const std::string b = new_token().value();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), kTokenPrefix.size() + 43);
  EXPECT_EQ(a.rfind(kTokenPrefix, 0), 0u);
  EXPECT_EQ(a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_",
                                kTokenPrefix.size()),
            std::string::npos);
  // The digest is SHA-256 of the text as sent.
  EXPECT_EQ(hex_digest(token_digest("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace auth
