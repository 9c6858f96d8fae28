// The tokens file: a TOML file of [[token]] tables, each naming one bearer token by the SHA-256
// of its text, never the token itself, so that a copy of the file grants nothing.
//
//   [[token]]
//   name = "backup"                 # unique; letters, digits, ".", "_", "-"
//   scopes = ["pin", "read"]        # any of "pin", "read", "delete"
//   paths = ["photos/", "docs/"]    # optional: what a "pin" token may pin; absent: anything
//   sha256 = "9f86d08188...b0f00a08"  # hex SHA-256 of the token's text
//
// Also the texts of path prefixes and the rule that matches them against a pinned path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace auth {

// What a token may do. A request needs at most one of them.
enum class Scope : std::uint8_t { pin = 1, read = 2, remove = 4 };
// A set of scopes, one bit each.
using Scopes = std::uint8_t;

inline bool has_scope(Scopes scopes, Scope s) {
  return (scopes & static_cast<Scopes>(s)) != 0;
}
// "pin", "read", "delete".
std::string_view scope_name(Scope s);
std::optional<Scope> parse_scope(std::string_view text);
// The scopes in a fixed order, joined by `separator`: "pin,read".
std::string scopes_text(Scopes scopes, std::string_view separator = ",");

using Digest = std::array<std::uint8_t, 32>;

struct TokenEntry {
  std::string name;
  Scopes scopes = 0;
  // Path prefixes a pin may name, each normalised (see normalise_prefix); absent: any path.
  std::optional<std::vector<std::string>> paths;
  Digest sha256{};
  bool operator==(const TokenEntry&) const = default;
};

// A name is 1 to 64 characters: a letter or digit, then letters, digits, ".", "_" or "-". Names
// appear in log lines and replies, so they hold nothing that needs quoting, and never read as
// the log's "(none)" or "(unknown)".
bool valid_token_name(std::string_view name);

// Reads a tokens file. Every table must be a [[token]] with exactly the keys above; names and
// digests are unique. The error is one line: where (line and column when known) and what.
common::Result<std::vector<TokenEntry>, std::string> parse_token_file(std::string_view text);

// One entry as the tokens file writes it: a "[[token]]" table, ending with a newline.
std::string format_token_entry(const TokenEntry& entry);

// A path prefix in its normal form: its components joined by "/", with empty and "."
// components dropped ("/photos//2024/" and "photos/./2024" give "photos/2024"; "/" gives "",
// the whole mount point). The error says why it cannot be one (a ".." component, a NUL byte).
common::Result<std::string, std::string> normalise_prefix(std::string_view text);
// How a normalised prefix is shown: "photos/2024/", or "/" for the whole mount point.
std::string display_prefix(std::string_view prefix);

// Whether one of the normalised `prefixes` covers `pin_path` (the bucket joined with the pinned
// object, below the mount point). Paths are compared component by component, byte for byte,
// after dropping empty and "." components: "photos" covers "photos" and "photos/2024/a.jpg" but
// not "photos-private/a.jpg". A path with a ".." component is never covered.
bool covers(const std::vector<std::string>& prefixes, std::string_view pin_path);

}  // namespace auth
