#include "cli/token_command.h"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include "auth/token_store.h"
#include "cli/config_file.h"
#include "common/debug_text.h"
#include "common/node_config.h"

namespace cli {
namespace {

struct TokenArgs {
  std::string action;  // add, list, revoke
  std::string name;
  std::string config_path = kDefaultConfigPath;
  auth::Scopes scopes = 0;
  std::optional<std::vector<std::string>> paths;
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
      return std::string_view();
    }
    return args[++i];
  }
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
      std::string_view list = *s;
      while (true) {
        const std::size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        const auto scope = auth::parse_scope(item);
        if (!scope)
          return common::unexpected("unknown scope \"" + std::string(item) +
                                    "\": the scopes are pin, read and delete");
        t.scopes |= static_cast<auth::Scopes>(*scope);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    } else if (auto p = flag_value("--path", args, i, error)) {
      if (!error.empty()) return common::unexpected(error);
      if (!t.paths) t.paths.emplace();
      t.paths->emplace_back(*p);
    } else if (arg.starts_with("-") && arg != "-") {
      return common::unexpected("unknown option " + std::string(arg));
    } else {
      positional.push_back(arg);
    }
  }
  if (t.help) return t;
  if (positional.empty())
    return common::unexpected(std::string("token needs a command: add, list or revoke"));
  t.action = std::string(positional[0]);
  const std::size_t names = t.action == "list" ? 0 : 1;
  if (t.action != "add" && t.action != "list" && t.action != "revoke")
    return common::unexpected("unknown token command " + t.action +
                              ": the commands are add, list and revoke");
  if (positional.size() != 1 + names)
    return common::unexpected(names ? "token " + t.action + " needs one NAME"
                                    : "token list takes no NAME");
  if (names) t.name = std::string(positional[1]);
  if (t.action == "add" && t.scopes == 0)
    return common::unexpected(std::string("token add needs --scope (pin, read, delete)"));
  if (t.action != "add" && (t.scopes != 0 || t.paths))
    return common::unexpected("--scope and --path go with token add only");
  return t;
}

// The tokens file the configuration names, or the exit that says why there is none.
common::Result<std::string, Exit> tokens_file_of(const std::string& config_path) {
  struct stat st {};
  if (::stat(config_path.c_str(), &st) != 0)
    return common::unexpected(Exit{1, "", "error: cannot find config file " + config_path + "\n"});
  auto text = read_config_text(config_path.c_str());
  if (!text)
    return common::unexpected(
        Exit{1, "", "error: cannot read config file " + config_path + ": " + text.error() + "\n"});
  auto node = common::NodeConfig::parse(*text);
  if (!node) {
    std::string lines;
    for (const std::string& problem : node.error())
      lines += "error: " + config_path + ": " + problem + "\n";
    return common::unexpected(Exit{1, "", lines});
  }
  if (node->tokens_file.empty())
    return common::unexpected(
        Exit{1, "",
             "error: " + config_path +
                 " names no tokens file: set one in its [node] table, for example\n"
                 "  tokens_file = \"/etc/pin-node/tokens.toml\"\n"});
  return node->tokens_file;
}

std::string paths_text(const auth::TokenEntry& e) {
  if (!e.paths) return "(any)";
  if (e.paths->empty()) return "(none)";
  std::string out;
  for (const std::string& p : *e.paths) out += (out.empty() ? "" : ",") + auth::display_prefix(p);
  return out;
}

Exit failed(const std::string& error) {
  return Exit{1, "", "error: " + error + "\n"};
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
  auto file = tokens_file_of(t.config_path);
  if (!file) return file.error();

  if (t.action == "add") {
    auto added = auth::add_token(*file, t.name, t.scopes, t.paths);
    if (!added) return failed(added.error());
    const std::string scopes = auth::scopes_text(added->entry.scopes, ", ");
    const std::string paths =
        added->entry.paths ? "paths " + paths_text(added->entry) : std::string("any path");
    return Exit{0, added->token + "\n",
                "added token \"" + t.name + "\" (scopes " + scopes + "; " + paths + ") to " +
                    common::quoted_debug(added->file) +
                    "\nThe token is on standard output, shown this once: the client sends it as "
                    "\"Authorization: Bearer <token>\".\n"};
  }
  if (t.action == "list") {
    auto entries = auth::list_tokens(*file);
    if (!entries) return failed(entries.error());
    if (entries->empty()) return Exit{0, "no tokens in " + common::quoted_debug(*file) + "\n", ""};
    struct Row {
      std::string name, scopes, paths;
    };
    std::vector<Row> rows{{"NAME", "SCOPES", "PATHS"}};
    for (const auth::TokenEntry& e : *entries)
      rows.push_back({e.name, auth::scopes_text(e.scopes), paths_text(e)});
    std::size_t name_width = 0, scopes_width = 0;
    for (const Row& r : rows) {
      name_width = std::max(name_width, r.name.size());
      scopes_width = std::max(scopes_width, r.scopes.size());
    }
    std::string out;
    for (const Row& r : rows) {
      out += r.name + std::string(name_width - r.name.size() + 2, ' ') + r.scopes +
             std::string(scopes_width - r.scopes.size() + 2, ' ') + r.paths + "\n";
    }
    return Exit{0, out, ""};
  }
  auto revoked = auth::revoke_token(*file, t.name);
  if (!revoked) return failed(revoked.error());
  return Exit{0,
              "revoked token \"" + t.name + "\" in " + common::quoted_debug(*file) +
                  "; a running node refuses it within 2 seconds\n",
              ""};
}

}  // namespace cli
