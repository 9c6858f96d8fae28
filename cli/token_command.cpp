/*
 * Turns the arguments after "token" into an order and has it carried out. parse_token_args walks
 * the list once, gathering flags and plain words, and checks only afterwards that they fit
 * together, because flags may stand before or after the command. token_command answers a parse
 * error with status 2 and help with status 0; otherwise it passes the configuration path and the
 * order to node::run_token_order and returns that status and those texts.
 */
#include "cli/token_command.h"

#include <optional>
#include <vector>

#include "node/token_admin.h"

namespace cli {
namespace {

struct TokenArgs {
  node::TokenOrder order;
  std::string config_path = kDefaultConfigPath;
  bool help = false;
};

// The value of a flag given as "--flag VALUE" or "--flag=VALUE"; nothing when `arg` is another
// flag. Moves `i` past a separate value.
std::optional<std::string_view> flag_value(std::string_view flag,
                                           std::span<const std::string_view> args, std::size_t& i,
                                           std::string& error) {
  const std::string_view arg = args[i];
  if (arg == flag) {
    if (i + 1 == args.size() || args[i + 1].empty()) {
      error = std::string(flag) + " needs a value";
      // Empty but present: the caller's chain of else-ifs stops at this flag and reports the
      // error, where nullopt would let the argument be tried as another flag.
      return std::string_view();
    }
    // Leaves i on the value, and the caller's loop then steps past it. The value is taken even
    // when it starts with a dash: --path --scope gives the path "--scope".
    return args[++i];
  }
  // The size test comes first so that the index is in range. The '=' keeps longer names apart:
  // --pathx does not match --path and ends as an unknown option.
  if (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=') {
    const std::string_view value = arg.substr(flag.size() + 1);
    if (value.empty()) error = std::string(flag) + " needs a value";
    return value;
  }
  return std::nullopt;
}

common::Result<TokenArgs, std::string> parse_token_args(std::span<const std::string_view> args) {
  TokenArgs t;
  bool config_given = false;
  std::vector<std::string_view> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    std::string error;
    if (arg == "--help" || arg == "-h") {
      t.help = true;
    } else if (auto v = flag_value("--config", args, i, error)) {
      if (!error.empty()) return common::unexpected(error);
      if (config_given) return common::unexpected(std::string("--config is given twice"));
      config_given = true;
      t.config_path = std::string(*v);
    } else if (auto s = flag_value("--scope", args, i, error)) {
      if (!error.empty()) return common::unexpected(error);
      // "pin,read", or the flag repeated.
      auto scopes = node::parse_token_scopes(*s);
      if (!scopes) return common::unexpected(std::move(scopes).error());
      // Scopes are combined as bits, so --scope pin --scope read equals --scope pin,read, and
      // naming one twice changes nothing.
      t.order.scopes |= *scopes;
    } else if (auto p = flag_value("--path", args, i, error)) {
      if (!error.empty()) return common::unexpected(error);
      // Stays without a value until the first --path, which lets the last check below see whether
      // the flag was given at all.
      if (!t.order.paths) t.order.paths.emplace();
      t.order.paths->emplace_back(*p);
    } else if (arg.starts_with("-") && arg != "-") {
      return common::unexpected("unknown option " + std::string(arg));
    } else {
      // A lone "-" lands here too, as a plain word.
      positional.push_back(arg);
    }
  }
  // Comes before the checks on the words, so that --help works without a command. A bad flag
  // anywhere still wins, since the loop has already returned its error.
  if (t.help) return t;
  if (positional.empty())
    return common::unexpected(std::string("token needs a command: add, list or revoke"));
  using Action = node::TokenOrder::Action;
  const std::string_view action = positional[0];
  if (action == "add") {
    t.order.action = Action::add;
  } else if (action == "list") {
    t.order.action = Action::list;
  } else if (action == "revoke") {
    t.order.action = Action::revoke;
  } else {
    return common::unexpected("unknown token command " + std::string(action) +
                              ": the commands are add, list and revoke");
  }
  // Gives one expected word for list and two for add and revoke: "add a b" has three and is
  // refused.
  const std::size_t names = t.order.action == Action::list ? 0 : 1;
  if (positional.size() != 1 + names)
    return common::unexpected(names ? "token " + std::string(action) + " needs one NAME"
                                    : std::string("token list takes no NAME"));
  if (names) t.order.name = std::string(positional[1]);
  if (t.order.action == Action::add && t.order.scopes == 0)
    return common::unexpected(std::string("token add needs --scope (pin, read, delete)"));
  if (t.order.action != Action::add && (t.order.scopes != 0 || t.order.paths))
    return common::unexpected("--scope and --path go with token add only");
  return t;
}

}  // namespace

std::string token_usage_text() {
  return "Usage: pin-node token add NAME --scope SCOPES [--path PREFIX]... [--config FILE]\n"
         "       pin-node token list [--config FILE]\n"
         "       pin-node token revoke NAME [--config FILE]\n"
         "\n"
         "Manages the bearer tokens in the file named by [node] tokens_file of the configuration\n"
         "(./config.toml unless --config names another). A running node takes a change up\n"
         "within 2 seconds.\n"
         "\n"
         "  add      makes a new token, appends its SHA-256 to the file (created with mode 0600)\n"
         "           and prints the token once on standard output: it is stored nowhere\n"
         "  list     shows the names, scopes and paths (never a token or its hash)\n"
         "  revoke   removes the token NAME\n"
         "\n"
         "Options:\n"
         "  --scope SCOPES   what the token may do, comma-separated or repeated: pin (POST\n"
         "                   /pin/...), read (GET /pins...; /ping and /metrics when they are\n"
         "                   protected), delete (DELETE /pin)\n"
         "  --path PREFIX    a folder below the mount point the token may pin in; repeat for\n"
         "                   several; without it, any path\n"
         "  --config FILE    the node's configuration file\n"
         "  -h, --help       print this help and exit\n";
}

Exit token_command(std::span<const std::string_view> args) {
  auto parsed = parse_token_args(args);
  if (!parsed)
    return Exit{2, "", "pin-node token: " + parsed.error() + "\n\n" + token_usage_text()};
  const TokenArgs& t = *parsed;
  if (t.help) return Exit{0, token_usage_text(), ""};
  node::TokenOutcome done = node::run_token_order(t.config_path, t.order);
  return Exit{done.status, std::move(done.out), std::move(done.err)};
}

}  // namespace cli
