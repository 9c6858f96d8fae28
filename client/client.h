// `pin-node pin|status|ls ...`: a client of a running node, in the node's own binary. The
// command line picks the address, the token and the output; the subcommands run against the
// node's HTTP API (client/commands.h).
#pragma once

#include <span>
#include <string_view>

namespace client {

// Runs the subcommand `command` (one of kSubcommands) with the arguments after it, printing to
// standard output and error; returns the exit status (client/exit_status.h).
int run(std::string_view command, std::span<const std::string_view> args);

}  // namespace client
