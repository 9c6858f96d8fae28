// The names of the client's subcommands: `pin-node <name> ...` talks to a running node instead
// of starting one. Kept apart so that the node's command line can recognise them without
// building the client.
#pragma once

#include <array>
#include <string_view>

namespace client {

inline constexpr std::array<std::string_view, 3> kSubcommands = {"pin", "status", "ls"};

inline bool is_subcommand(std::string_view arg) {
  for (std::string_view name : kSubcommands)
    if (arg == name) return true;
  return false;
}

}  // namespace client
