// The token command's work on the node's tokens file: which file the configuration names, the
// change itself (auth/token_store.h) and what to say about it. Reading the command line is
// cli/token_command.h's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/token_file.h"
#include "common/result.h"

namespace node {

using TokenScopes = auth::Scopes;

// The scopes named in `list` ("pin,read"); the error names the first unknown one.
common::Result<TokenScopes, std::string> parse_token_scopes(std::string_view list);

struct TokenOrder {
  enum class Action { add, list, revoke };
  Action action = Action::list;
  std::string name;        // add, revoke
  TokenScopes scopes = 0;  // add
  // add: the path prefixes as the user wrote them; absent: any path.
  std::optional<std::vector<std::string>> paths;
};

// What to print and the exit status: 0 when done, 1 when it could not be done (no tokens file
// configured, a name already there or not there, a file that cannot be written). `add` puts the
// new token alone on standard output and the rest on standard error, so that
// `TOKEN=$(pin-node token add ...)` keeps only the token.
struct TokenOutcome {
  int status = 0;
  std::string out;
  std::string err;
};

// Carries out `order` on the tokens file of the configuration at `config_path`.
TokenOutcome run_token_order(const std::string& config_path, const TokenOrder& order);

}  // namespace node
