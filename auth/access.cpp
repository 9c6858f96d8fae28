/*
 * Turns a request's Authorization field into a decision in up to two steps. authorize() extracts
 * the bearer token, looks it up in the token set and tests its scope; authorize_pin_path() then
 * takes that decision and may turn it into a refusal once the pinned path is known. The status and
 * the log name are both derived from the finished decision. Nothing here keeps state between
 * calls.
 */
#include "auth/access.h"

#include "auth/token_crypto.h"
#include "common/debug_text.h"

namespace auth {
namespace {

constexpr std::string_view kMissingText =
    "this request needs a token: send the header \"Authorization: Bearer <token>\"";
constexpr std::string_view kUnknownText =
    "the token is not known: it was revoked or mistyped, or the header is not "
    "\"Authorization: Bearer <token>\"";

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

Decision refused(Decision::Outcome outcome, Presented presented, std::string reason) {
  Decision d;
  d.outcome = outcome;
  d.presented = presented;
  d.reason = std::move(reason);
  return d;
}

}  // namespace

unsigned Decision::status() const {
  switch (outcome) {
    case Outcome::allow:
      return 200;
    case Outcome::missing:
    case Outcome::unknown:
      return 401;
    case Outcome::forbidden:
      return 403;
  }
  // An outcome outside the enum is reported as a refusal, not as 200.
  return 403;
}

std::optional<std::string_view> bearer_token(std::string_view value) {
  constexpr std::string_view kScheme = "bearer";
  // The size test comes first so that the index is in range: "Bearer" alone has 6 characters and
  // stops here, while "Bearer x" has its space at index 6.
  if (value.size() <= kScheme.size() || !is_space(value[kScheme.size()])) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = value[i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kScheme[i]) return std::nullopt;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  // The parser has already dropped the field's trailing white space; anything left within the
  // token is not part of one.
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (is_space(c)) return std::nullopt;
  return value;
}

Decision authorize(const std::shared_ptr<const TokenSet>& tokens, const Credentials& presented,
                   std::optional<Scope> need) {
  Decision d;
  if (presented.fields > 0) {
    // Two Authorization fields would leave it open which one counts.
    const auto token = presented.fields == 1 ? bearer_token(presented.value) : std::nullopt;
    const TokenEntry* entry = token && tokens ? tokens->find_token(*token) : nullptr;
    if (entry != nullptr) {
      d.presented = Presented::known;
      // Shares ownership of the whole set but points at the one entry, so the entry stays valid
      // after the set is replaced elsewhere.
      d.token = std::shared_ptr<const TokenEntry>(tokens, entry);
    } else {
      d.presented = Presented::unknown;
    }
  }
  // An open route leaves here with the default outcome, allow; `presented` and `token` are already
  // filled in for the log.
  if (!need) return d;
  if (d.presented == Presented::none)
    return refused(Decision::Outcome::missing, d.presented, std::string(kMissingText));
  if (d.presented == Presented::unknown)
    return refused(Decision::Outcome::unknown, d.presented, std::string(kUnknownText));
  if (!has_scope(d.token->scopes, *need)) {
    // Changed in place instead of through refused(), which would drop the token that log_name()
    // needs for a known caller.
    d.outcome = Decision::Outcome::forbidden;
    d.reason = "token \"" + d.token->name + "\" lacks the scope \"" +
               std::string(scope_name(*need)) + "\"";
  }
  return d;
}

Decision authorize_pin_path(Decision allowed, std::string_view pin_path) {
  // Absent `paths` means no restriction, whereas a present but empty list goes on and is refused
  // below.
  if (!allowed.allowed() || !allowed.token || !allowed.token->paths) return allowed;
  const std::vector<std::string>& paths = *allowed.token->paths;
  if (covers(paths, pin_path)) return allowed;
  std::string reason =
      "token \"" + allowed.token->name + "\" may not pin " + common::quoted_debug(pin_path) + ": ";
  if (paths.empty()) {
    reason += "it may pin no path";
  } else {
    reason += "it may pin only below ";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i) reason += ", ";
      reason += common::quoted_debug(display_prefix(paths[i]));
    }
  }
  allowed.outcome = Decision::Outcome::forbidden;
  allowed.reason = std::move(reason);
  return allowed;
}

// For a known token the view points into the entry that the decision holds, so it must not outlive
// that entry's set.
std::string_view log_name(const Decision& decision) {
  switch (decision.presented) {
    case Presented::none:
      return "(none)";
    case Presented::unknown:
      return "(unknown)";
    case Presented::known:
      return decision.token->name;
  }
  return "(none)";
}

std::string_view refusal_label(Decision::Outcome outcome) {
  switch (outcome) {
    case Decision::Outcome::missing:
      return "missing";
    case Decision::Outcome::unknown:
      return "unknown";
    case Decision::Outcome::allow:
    case Decision::Outcome::forbidden:
      break;
  }
  return "forbidden";
}

}  // namespace auth
