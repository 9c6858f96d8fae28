// The access decision for one request, as a pure function of what the route needs, the
// request's Authorization field and the current token set: allowed, 401 (no token, or one the
// set does not hold) or 403 (a token whose scopes or paths do not cover the request).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/token_set.h"

namespace auth {

// The Authorization fields of a request.
struct Credentials {
  std::string_view value;  // the field's value; empty when there is none
  unsigned fields = 0;     // how many Authorization fields the request has
};

// What a request presented.
enum class Presented { none, known, unknown };

struct Decision {
  enum class Outcome { allow, missing, unknown, forbidden };
  Outcome outcome = Outcome::allow;
  Presented presented = Presented::none;
  // The entry of the token presented, when the set holds it; it keeps its set alive.
  std::shared_ptr<const TokenEntry> token;
  // A refusal: what the reply's error says.
  std::string reason;

  bool allowed() const { return outcome == Outcome::allow; }
  // 401 or 403; 200 when allowed.
  unsigned status() const;
};

// The value of WWW-Authenticate in every 401.
inline constexpr std::string_view kChallenge = "Bearer realm=\"pin-node\"";

// The token of an Authorization value "Bearer <token>" (the scheme in any letter case, one or
// more spaces, then the token, nothing after it); nothing for any other value.
std::optional<std::string_view> bearer_token(std::string_view value);

// Decides one request. `need`: the scope its route needs, or nothing for an open route, which
// is allowed whatever it presents (a known token is still named in the decision, for the log).
// A request needing a scope is refused when it presents no Authorization field (missing), more
// than one, anything but a bearer token, or a token not in `tokens` (unknown), or a token
// without the scope (forbidden).
Decision authorize(const std::shared_ptr<const TokenSet>& tokens, const Credentials& presented,
                   std::optional<Scope> need);

// The pin route's second check, once the pinned path is known (`pin_path`: the bucket joined
// with the object, below the mount point): forbidden unless the token's paths cover it.
// `allowed` is the decision that let the request in; it is given back when the path is covered.
Decision authorize_pin_path(Decision allowed, std::string_view pin_path);

// How the request's log line names the caller: the token's name, "(none)" or "(unknown)".
std::string_view log_name(const Decision& decision);

// The metrics label of a refusal: "missing", "unknown" or "forbidden".
std::string_view refusal_label(Decision::Outcome outcome);

}  // namespace auth
