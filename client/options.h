// The client's command line: `pin-node pin|status|ls ...` read into values, and the help of
// each subcommand. No I/O, so every usage error is tested without a process.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace client {

enum class Command { Pin, Status, List };

// How to reach the node and what to show; shared by every subcommand.
struct Common {
  std::optional<std::string> config;      // --config FILE: the node's bind_address
  std::optional<std::string> url;         // --url URL
  std::optional<std::string> token_file;  // --token-file FILE
  int retries = 3;                        // --retries N: further tries after a 503
  bool json = false;                      // --json
  bool operator==(const Common&) const = default;
};

struct PinArgs {
  std::string path;
  std::string id;
  std::optional<std::string> bucket;
  std::optional<std::string> pubkey;
  bool wait = false;
  std::optional<std::chrono::seconds> timeout;  // only with wait
  bool operator==(const PinArgs&) const = default;
};

struct ListArgs {
  std::optional<std::string> status;
  std::optional<std::string> id;
  std::optional<int> limit;
  bool operator==(const ListArgs&) const = default;
};

struct Options {
  Command command = Command::Pin;
  bool help = false;  // --help or -h anywhere: nothing else is checked
  Common common;
  PinArgs pin;
  std::string request_id;  // status RID
  ListArgs list;
  bool operator==(const Options&) const = default;
};

inline constexpr int kMaxRetries = 10;
inline constexpr int kMaxListLimit = 1000;

// The command of a subcommand's name (one of kSubcommands).
Command command_named(std::string_view name);

// Reads the arguments after the subcommand's name. Flags take their value as the next argument
// or after "="; "--" ends the flags. The error is one line: a flag that is unknown, repeated or
// misses its value, a bad value, a missing or extra argument.
common::Result<Options, std::string> parse_options(std::string_view command,
                                                   std::span<const std::string_view> args);

// The help of one subcommand, for --help (standard output) and after a usage error (standard
// error).
std::string help_text(Command command);

}  // namespace client
