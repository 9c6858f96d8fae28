/*
 * Parses the command line into one action and builds the text and status of each answer that needs
 * no running node. Arguments are first gathered and then reduced to an action, which answer() maps
 * to help, version or a configuration check. The check reads the file, collects problems from both
 * parsers and the plugged-in checks, and prints settings only if there were none. Nothing here
 * writes to a stream: results travel back as Exit values.
 */
#include "cli/options.h"

#include <sys/stat.h>

#include <cstdio>

#include "cli/config_file.h"
#include "pin_node/version.h"

namespace cli {
namespace {

// What was seen so far, kept apart from Options so that the order of flags does not matter. The
// optional tells a path that was given from the default one, which is how a repeated --config is
// noticed.
struct Parsed {
  bool help = false;
  bool version = false;
  bool check = false;
  std::optional<std::string> config;
};

}  // namespace

// Errors return from inside the loop, before an action is chosen, so "--help --bogus" is an error
// and not a request for help.
common::Result<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Parsed p;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      p.help = true;
    } else if (arg == "--version") {
      p.version = true;
    } else if (arg == "--check-config") {
      p.check = true;
    } else if (arg == "--config" || arg.starts_with("--config=")) {
      std::string_view value;
      if (arg == "--config") {
        if (i + 1 == args.size()) return common::unexpected(std::string("--config needs a file"));
        // Steps over the value so that the loop does not read it as an argument. It is taken
        // whatever it looks like: "--config --version" names a file called "--version".
        value = args[++i];
      } else {
        value = arg.substr(std::string_view("--config=").size());
      }
      // Catches both "--config=" and an empty argument after --config.
      if (value.empty()) return common::unexpected(std::string("--config needs a file"));
      if (p.config) return common::unexpected(std::string("--config is given twice"));
      p.config = std::string(value);
    } else if (arg.starts_with("-")) {
      return common::unexpected("unknown option " + std::string(arg));
    } else {
      return common::unexpected("unexpected argument " + std::string(arg));
    }
  }
  Options options;
  if (p.config) options.config_path = *p.config;
  options.action = p.help      ? Action::Help
                   : p.version ? Action::Version
                   : p.check   ? Action::CheckConfig
                               : Action::Run;
  return options;
}

// Skips the program name. The views point into argv, which is enough because the chosen path is
// copied into Options.
common::Result<Options, std::string> parse_options(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_options(args);
}

std::string usage_text() {
  return "Usage: pin-node [--config FILE] [--check-config]\n"
         "       pin-node --version | --help\n"
         "       pin-node token add|list|revoke ...   (pin-node token --help)\n"
         "\n"
         "Runs the pinning node with the configuration in ./config.toml.\n"
         "\n"
         "Options:\n"
         "  --config FILE    read the configuration from FILE instead of ./config.toml\n"
         "                   (relative paths in it stay relative to the working directory)\n"
         "  --check-config   read the configuration, print the effective settings and exit:\n"
         "                   status 0 when it is valid, 1 with what is wrong when it is not\n"
         "  --version        print the version and exit\n"
         "  -h, --help       print this help and exit\n"
         "\n"
         "Environment:\n"
         "  PIN_LOG          log filter, e.g. \"info\" or \"warn,engine=debug\" (default "
         "\"error\")\n"
         "  PIN_LOG_STYLE    colour of the log: auto, always or never\n"
         "  PIN_LOG_FORMAT   log lines as \"line\" (default) or \"json\" objects\n";
}

std::string version_text() {
  return std::string("pin-node ") + pin_node::kVersion + "\n";
}

// Status 2 sets a wrong command line apart from a wrong configuration, which gives 1.
Exit usage_error(std::string_view message) {
  return Exit{2, "", "pin-node: " + std::string(message) + "\n\n" + usage_text()};
}

std::vector<std::string> node_config_lines(const common::NodeConfig& node) {
  std::string roots = "[";
  // A size above 1 means a root already follows the opening bracket, so a comma is due: roots /a
  // and /b give ["/a", "/b"], and no roots give [].
  for (const std::string& root : node.allowed_roots)
    roots += (roots.size() > 1 ? ", " : "") + toml_quote(root);
  roots += "]";
  std::vector<std::string> lines{
      "state_dir = " + toml_quote(node.state_dir),
      "max_queued = " + std::to_string(node.max_queued),
      "retention = " + toml_quote(common::format_duration(node.retention)),
      "max_finished = " + std::to_string(node.max_finished),
      std::string("sync = ") +
          (node.sync == common::NodeConfig::Sync::full ? "\"full\"" : "\"normal\""),
      "pin_workers = " + std::to_string(node.pin_workers),
      "walk_in_flight = " + std::to_string(node.walk_in_flight),
      "stack_request_timeout = " + toml_quote(common::format_duration(node.stack_request_timeout)),
      "stack_publish_timeout = " + toml_quote(common::format_duration(node.stack_publish_timeout)),
      "allowed_roots = " + roots,
      "tokens_file = " + toml_quote(node.tokens_file),
      std::string("protect_probes = ") + (node.protect_probes ? "true" : "false"),
  };
  // Unset, the mode is whatever the umask gives: there is no value to show for it.
  if (node.socket_mode) {
    // Room for seven octal digits and the terminator. The mode is shown in octal, padded to four
    // digits, so octal 660 prints as "0660".
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(*node.socket_mode));
    lines.push_back("socket_mode = \"" + std::string(mode) + "\"");
  }
  lines.push_back(std::string("report_tls = ") + (node.report_tls ? "true" : "false"));
  lines.push_back("report_ca_file = " + toml_quote(node.report_ca_file));
  lines.push_back("report_cert_file = " + toml_quote(node.report_cert_file));
  lines.push_back("report_key_file = " + toml_quote(node.report_key_file));
  lines.push_back("report_server_name = " + toml_quote(node.report_server_name));
  lines.push_back("recheck_interval = " +
                  toml_quote(common::format_duration(node.recheck_interval)));
  lines.push_back("recheck_rate = " + std::to_string(node.recheck_rate));
  return lines;
}

// Only a file that is missing or unreadable ends the check at once. After that, problems pile up
// so that one run reports them all.
Exit check_config(const std::string& path, const CheckExtras& extras) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return Exit{1, "", "error: cannot find config file " + path + "\n"};
  auto text = read_config_text(path.c_str());
  if (!text)
    return Exit{1, "", "error: cannot read config file " + path + ": " + text.error() + "\n"};

  std::string problems;
  std::string node_lines;
  auto parsed = common::Config::parse(*text);
  if (!parsed) {
    problems += "error: " + path + ": " + parsed.error() + "\n";
    problems +=
        "  (the node would print \"eeee\" with this diagnostic and run with every setting at its "
        "default)\n";
  }
  // Empty when the caller passed no extras; calling an empty std::function would throw. It runs
  // even if the first parse failed, since it works from the text and not from the parsed settings.
  if (extras.node_table) {
    auto node = extras.node_table(*text);
    if (!node) {
      for (const std::string& problem : node.error())
        problems += "error: " + path + ": " + problem + "\n";
    } else if (!node->empty()) {
      // Held back until the other settings are written: in TOML, keys after a [node] header belong
      // to that table, so the header must come after the top-level keys.
      node_lines = "\n[node]\n";
      for (const auto& line : *node) node_lines += line + "\n";
    }
  }
  // These checks take a parsed Config, so there is nothing to give them when parsing failed.
  if (parsed) {
    for (const auto& check : extras.checks)
      if (auto problem = check(*parsed)) problems += "error: " + *problem + "\n";
  }
  // Also guards the dereference below: a failed parse has always added a problem, so past this
  // line parsed holds a value.
  if (!problems.empty()) return Exit{1, "", problems};

  const common::Config& c = *parsed;
  std::string out;
  out += "device_id = " + toml_quote(c.device_id) + "\n";
  out += "owner_id = " + toml_quote(c.owner_id) + "\n";
  out += "bind_address = " + toml_quote(c.bind_address) + "\n";
  out += "prox_endpoint = " + toml_quote(c.prox_endpoint) + "\n";
  out += "mount_point = " + toml_quote(c.mount_point) + "\n";
  out += std::string("support_cyfs = ") + (c.support_cyfs ? "true" : "false") + "\n";
  out += "people_id = " + toml_quote(c.people_id) + "\n";
  out += std::string("server_tls = ") + (c.server_tls ? "true" : "false") + "\n";
  out += "timeout = " + std::to_string(c.timeout) + "\n";
  out += node_lines;
  return Exit{0, out, ""};
}

// Run has no answer of its own and falls through to an empty exit with status 0, so callers start
// the node for it instead of calling this.
Exit answer(const Options& options, const CheckExtras& extras) {
  switch (options.action) {
    case Action::Help:
      return Exit{0, usage_text(), ""};
    case Action::Version:
      return Exit{0, version_text(), ""};
    case Action::CheckConfig:
      return check_config(options.config_path, extras);
    case Action::Run:
      break;
  }
  return Exit{0, "", ""};
}

}  // namespace cli
