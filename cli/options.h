// pin-node's command line: the flags, their parsing, and the answers that need no running node
// (--help, --version, --check-config). Everything returns values, so it is tested without a
// process; main only prints what comes back.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/node_config.h"
#include "common/result.h"
#include "common/toml_quote.h"

namespace cli {

inline constexpr const char* kDefaultConfigPath = "./config.toml";

enum class Action { Run, CheckConfig, Version, Help };

struct Options {
  Action action = Action::Run;
  // Read as given: a relative path is relative to the working directory, and so are the
  // relative paths inside the file.
  std::string config_path = kDefaultConfigPath;
  bool operator==(const Options&) const = default;
};

// What to print before exiting with `code`.
struct Exit {
  int code = 0;
  std::string out;  // standard output
  std::string err;  // standard error
  bool operator==(const Exit&) const = default;
};

// Reads the arguments after the program name: --config FILE (or --config=FILE),
// --check-config, --version, --help (-h). --help wins over --version, which wins over
// --check-config. The error is a one-line message for a flag that is unknown, misses its value,
// or is repeated, and for any argument that is not a flag.
common::Result<Options, std::string> parse_options(std::span<const std::string_view> args);
common::Result<Options, std::string> parse_options(int argc, const char* const* argv);

std::string usage_text();
// "pin-node <version>\n".
std::string version_text();

// The answer to a command-line error: the message and the usage on standard error, status 2.
Exit usage_error(std::string_view message);

// Further checks that --check-config runs, plugged in by the caller so that this module does
// not depend on the code that owns them.
struct CheckExtras {
  // Reads the [node] table of the file's text: its effective values as "key = value" lines,
  // or every problem found in it, one line each.
  std::function<common::Result<std::vector<std::string>, std::vector<std::string>>(
      std::string_view toml)>
      node_table;
  // Checks of the nine settings that start-up would otherwise find late (the listen address,
  // the reporting endpoint): what is wrong, or nothing.
  std::vector<std::function<std::optional<std::string>(const common::Config&)>> checks;
};

// --check-config: the effective settings one per line as TOML (status 0), or every problem
// found (status 1). A file that start-up would reject for the built-in defaults (the "eeee"
// fallback) is a problem here.
Exit check_config(const std::string& path, const CheckExtras& extras = {});

// The answer to --help, --version or --check-config (not to Run).
Exit answer(const Options& options, const CheckExtras& extras = {});

// `text` as a TOML basic string, quotes included.
using common::toml_quote;

// The [node] settings as --check-config shows them: one "key = value" line each, in the order
// of the README's table.
std::vector<std::string> node_config_lines(const common::NodeConfig& node);

}  // namespace cli
