/*
 * Carries out one token command, from the configuration's path to the text to print. The
 * configuration is parsed first, only to learn its tokens file; the helper for the action then
 * calls the token store and words the result. A failure on the way is already a complete
 * TokenOutcome with status 1, so it is returned as it is. No state is kept between calls.
 */
#include "node/token_admin.h"

#include <sys/stat.h>

#include <algorithm>

#include "auth/token_store.h"
#include "common/debug_text.h"
#include "common/node_config.h"
#include "common/text_file.h"

namespace node {
namespace {

TokenOutcome failed(const std::string& error) {
  return TokenOutcome{1, "", "error: " + error + "\n"};
}

// The tokens file the configuration names, or the outcome that says why there is none.
common::Result<std::string, TokenOutcome> tokens_file_of(const std::string& config_path) {
  struct stat st {};
  // Looked up before reading, so that a missing file gets its own message; one that is there but
  // cannot be read gets the next.
  if (::stat(config_path.c_str(), &st) != 0)
    return common::unexpected(failed("cannot find config file " + config_path));
  auto text = common::read_text_file(config_path.c_str());
  if (!text)
    return common::unexpected(
        failed("cannot read config file " + config_path + ": " + text.error()));
  auto node = common::NodeConfig::parse(*text);
  if (!node) {
    // Built by hand because failed() puts "error: " in front only once, and here each problem gets
    // its own line with the prefix.
    std::string lines;
    for (const std::string& problem : node.error())
      lines += "error: " + config_path + ": " + problem + "\n";
    return common::unexpected(TokenOutcome{1, "", lines});
  }
  if (node->tokens_file.empty())
    return common::unexpected(failed(config_path +
                                     " names no tokens file: set one in its [node] table, for "
                                     "example\n  tokens_file = \"/etc/pin-node/tokens.toml\""));
  return node->tokens_file;
}

std::string paths_text(const auth::TokenEntry& e) {
  // Absent and empty are opposites: no list allows any path, an empty list allows none.
  if (!e.paths) return "(any)";
  if (e.paths->empty()) return "(none)";
  std::string out;
  for (const std::string& p : *e.paths) out += (out.empty() ? "" : ",") + auth::display_prefix(p);
  return out;
}

TokenOutcome add(const std::string& file, const TokenOrder& order) {
  auto added = auth::add_token(file, order.name, order.scopes, order.paths);
  if (!added) return failed(added.error());
  const std::string scopes = auth::scopes_text(added->entry.scopes, ", ");
  // An absent list is worded here, so the "(any)" of paths_text appears only in the listing.
  const std::string paths =
      added->entry.paths ? "paths " + paths_text(added->entry) : std::string("any path");
  return TokenOutcome{0, added->token + "\n",
                      "added token \"" + order.name + "\" (scopes " + scopes + "; " + paths +
                          ") to " + common::quoted_debug(added->file) +
                          "\nThe token is on standard output, shown this once: the client sends "
                          "it as \"Authorization: Bearer <token>\".\n"};
}

TokenOutcome list(const std::string& file) {
  auto entries = auth::list_tokens(file);
  if (!entries) return failed(entries.error());
  // Having no tokens is a success: status 0 and a plain sentence instead of a lone heading.
  if (entries->empty())
    return TokenOutcome{0, "no tokens in " + common::quoted_debug(file) + "\n", ""};
  struct Row {
    std::string name, scopes, paths;
  };
  // The heading is a row like the others, so it counts in the widths and no column gets narrower
  // than its title.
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
    // Pads to the widest cell plus two spaces: with a widest name of 6, "ci" is followed by 6 - 2
    // + 2 = 6 spaces. The widths are maxima over these same rows, so the unsigned subtraction
    // cannot wrap.
    out += r.name + std::string(name_width - r.name.size() + 2, ' ') + r.scopes +
           std::string(scopes_width - r.scopes.size() + 2, ' ') + r.paths + "\n";
  }
  return TokenOutcome{0, out, ""};
}

TokenOutcome revoke(const std::string& file, const TokenOrder& order) {
  auto revoked = auth::revoke_token(file, order.name);
  if (!revoked) return failed(revoked.error());
  return TokenOutcome{0,
                      "revoked token \"" + order.name + "\" in " + common::quoted_debug(file) +
                          "; a running node refuses it within 2 seconds\n",
                      ""};
}

}  // namespace

common::Result<TokenScopes, std::string> parse_token_scopes(std::string_view list) {
  TokenScopes scopes = 0;
  // One item per round, not trimmed: "pin,read" gives "pin", then "read", where find returns npos,
  // substr takes the rest and the loop ends. An empty list or a trailing comma still passes an
  // empty item to parse_scope.
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    const auto scope = auth::parse_scope(item);
    if (!scope)
      return common::unexpected("unknown scope \"" + std::string(item) +
                                "\": the scopes are pin, read and delete");
    scopes |= static_cast<TokenScopes>(*scope);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return scopes;
}

TokenOutcome run_token_order(const std::string& config_path, const TokenOrder& order) {
  auto file = tokens_file_of(config_path);
  if (!file) return file.error();
  switch (order.action) {
    case TokenOrder::Action::add:
      return add(*file, order);
    case TokenOrder::Action::list:
      return list(*file);
    case TokenOrder::Action::revoke:
      return revoke(*file, order);
  }
  // Reached only by a value outside the enum, since each case returns.
  return failed("unknown token command");
}

}  // namespace node
