// `pin-node token add|list|revoke`: manages the bearer tokens in the tokens file named by the
// configuration's [node] tokens_file. This reads the command line; node/token_admin.h finds the
// file, changes it and says what happened. Returns what to print, so it is tested without a
// process.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/options.h"

namespace cli {

// The arguments after "token". Status 0 when done, 1 when it could not be done (no tokens file
// configured, a name already there or not there, a file that cannot be written), 2 for a
// command line it does not understand. `add` prints the new token alone on standard output and
// the rest on standard error, so that `TOKEN=$(pin-node token add ...)` keeps only the token.
Exit token_command(std::span<const std::string_view> args);

std::string token_usage_text();

}  // namespace cli
