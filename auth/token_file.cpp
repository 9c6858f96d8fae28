/*
 * Reads the tokens file into entries, writes an entry back as text, and matches pinned paths
 * against an entry's prefixes. parse_token_file() checks the document as a whole and hands each
 * table to read_entry(), stopping at the first error, so a caller gets either every entry or none.
 * Prefixes are normalised while reading, and covers() relies on that form. Splitting into
 * components is shared by normalise_prefix() and covers(), so both skip the same parts of a path.
 */
#include "auth/token_file.h"

#include <toml++/toml.h>
#include <algorithm>
#include <set>

#include "auth/token_crypto.h"
#include "common/debug_text.h"
#include "common/multibase.h"
#include "common/toml_quote.h"
#include "common/toml_type_name.h"

namespace auth {
namespace {

using common::unexpected;

// Parsing, listing and writing scopes all walk this array, so a scope left out of it could be
// neither read nor written. Its order is the order of the output.
constexpr Scope kScopes[] = {Scope::pin, Scope::read, Scope::remove};
constexpr std::size_t kMaxNameLength = 64;
// Only the text of an error; the keys accepted are those compared in read_entry(), and the two
// must agree.
constexpr std::string_view kKeys = "name, scopes, paths, sha256";

std::string at_line(const toml::node& n) {
  const auto& begin = n.source().begin;
  // toml++ counts lines from 1, so 0 means the node has no known position and the message goes
  // without one.
  if (begin.line == 0) return {};
  return "line " + std::to_string(begin.line) + ": ";
}

// 64 hexadecimal digits, all lower or all upper case.
std::optional<Digest> parse_hex_digest(std::string_view text) {
  Digest d{};
  if (text.size() != d.size() * 2) return std::nullopt;
  // In multibase, a leading "f" marks lower-case base 16 and "F" upper-case, so the text is tried
  // once under each.
  for (const char base : {'f', 'F'}) {
    auto decoded = common::multibase_decode(std::string(1, base) + std::string(text));
    if (decoded && decoded->bytes.size() == d.size()) {
      std::copy(decoded->bytes.begin(), decoded->bytes.end(), d.begin());
      return d;
    }
  }
  return std::nullopt;
}

// Calls `f(component)` for every component of `path` that is neither empty nor ".", in order;
// stops when `f` returns false.
template <class F>
void for_each_component(std::string_view path, F f) {
  std::size_t start = 0;
  // `<=` lets the walk end on an empty last part, which is skipped. For "a//b" the parts start at
  // 0, 2 and 3: "a", an empty one, then "b"; start becomes 5, past the size of 4, and the loop
  // ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != "." && !f(part)) return;
    start = end + 1;
  }
}

// Reads one [[token]] table; the error names the token when its name is known.
common::Result<TokenEntry, std::string> read_entry(const toml::table& t) {
  TokenEntry entry;
  // Until the name has been read and checked, errors can only give the line; after that `who` is
  // rebuilt with the name.
  std::string who = at_line(t) + "a token: ";
  const toml::node* name = t.get("name");
  if (name == nullptr) return unexpected(who + "`name` is missing");
  if (!name->is_string())
    return unexpected(who + "`name` must be a string, found " +
                      std::string(common::toml_type_name(name->type())));
  entry.name = name->as_string()->get();
  if (!valid_token_name(entry.name))
    return unexpected(who + "the name " + common::quoted_debug(entry.name) +
                      " is not 1 to 64 letters, digits, \".\", \"_\" or \"-\" starting with a "
                      "letter or digit");
  who = at_line(t) + "token \"" + entry.name + "\": ";

  // Unknown keys are errors because a misspelt `paths` would otherwise count as absent, and an
  // absent `paths` lets the token pin anything.
  for (const auto& [key, value] : t) {
    if (key.str() != "name" && key.str() != "scopes" && key.str() != "paths" &&
        key.str() != "sha256")
      return unexpected(who + "unknown key " + common::quoted_debug(key.str()) + " (expected " +
                        std::string(kKeys) + ")");
  }

  const toml::node* scopes = t.get("scopes");
  if (scopes == nullptr) return unexpected(who + "`scopes` is missing");
  const toml::array* scope_list = scopes->as_array();
  if (scope_list == nullptr)
    return unexpected(who + "`scopes` must be a list of \"pin\", \"read\", \"delete\"");
  for (const toml::node& item : *scope_list) {
    const auto* text = item.as_string();
    const auto scope = text ? parse_scope(text->get()) : std::nullopt;
    if (!scope)
      return unexpected(who + "unknown scope " +
                        (text ? common::quoted_debug(text->get())
                              : std::string(common::toml_type_name(item.type()))) +
                        " (expected \"pin\", \"read\" or \"delete\")");
    // Scopes gather as bits: "pin" and "read" give 1 | 2 = 3. Repeating one changes nothing, and
    // an empty list leaves 0, which has no scope.
    entry.scopes |= static_cast<Scopes>(*scope);
  }

  if (const toml::node* paths = t.get("paths")) {
    const toml::array* list = paths->as_array();
    if (list == nullptr) return unexpected(who + "`paths` must be a list of path prefixes");
    std::vector<std::string> prefixes;
    for (const toml::node& item : *list) {
      const auto* text = item.as_string();
      if (text == nullptr)
        return unexpected(who + "`paths` must be a list of path prefixes, found " +
                          std::string(common::toml_type_name(item.type())));
      auto prefix = normalise_prefix(text->get());
      if (!prefix) return unexpected(who + prefix.error());
      prefixes.push_back(std::move(prefix).value());
    }
    // Set even when the list is empty: `paths = []` permits no path, while leaving the key out
    // permits any.
    entry.paths = std::move(prefixes);
  }

  const toml::node* sha = t.get("sha256");
  if (sha == nullptr) return unexpected(who + "`sha256` is missing");
  const auto* sha_text = sha->as_string();
  const auto digest = sha_text ? parse_hex_digest(sha_text->get()) : std::nullopt;
  if (!digest)
    return unexpected(who + "`sha256` must be the 64 hexadecimal digits of the token's SHA-256");
  entry.sha256 = *digest;
  return entry;
}

}  // namespace

std::string_view scope_name(Scope s) {
  switch (s) {
    case Scope::pin:
      return "pin";
    case Scope::read:
      return "read";
    case Scope::remove:
      return "delete";
  }
  return "pin";
}

std::optional<Scope> parse_scope(std::string_view text) {
  for (Scope s : kScopes)
    if (scope_name(s) == text) return s;
  return std::nullopt;
}

// Follows kScopes, not the order in the file: a value of 5 (1 | 4) gives "pin,delete", and 0 gives
// an empty string.
std::string scopes_text(Scopes scopes, std::string_view separator) {
  std::string out;
  for (Scope s : kScopes) {
    if (!has_scope(scopes, s)) continue;
    if (!out.empty()) out += separator;
    out += scope_name(s);
  }
  return out;
}

bool valid_token_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  // Compares ASCII ranges directly, so the locale has no say and bytes of non-ASCII letters are
  // refused.
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

common::Result<std::vector<TokenEntry>, std::string> parse_token_file(std::string_view text) {
  toml::table doc;
  // toml++ reports a syntax error by throwing here; it is turned into the error result so that
  // callers handle one kind of failure.
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return unexpected("line " + std::to_string(begin.line) + ", column " +
                      std::to_string(begin.column) + ": " +
                      common::escaped_controls(e.description()));
  }
  std::vector<TokenEntry> entries;
  for (const auto& [key, value] : doc) {
    if (key.str() != "token")
      return unexpected(at_line(value) + "unknown key " + common::quoted_debug(key.str()) +
                        ": the file holds only [[token]] tables");
  }
  const toml::node* tokens = doc.get("token");
  // A file without any [[token]] table is valid and gives an empty list.
  if (tokens == nullptr) return entries;
  const toml::array* list = tokens->as_array();
  if (list == nullptr)
    return unexpected(at_line(*tokens) + "`token` must be a list of [[token]] tables");

  std::set<std::string> names;
  std::set<Digest> digests;
  for (const toml::node& item : *list) {
    const toml::table* t = item.as_table();
    if (t == nullptr)
      return unexpected(at_line(item) + "`token` must be a list of [[token]] tables, found " +
                        std::string(common::toml_type_name(item.type())));
    auto entry = read_entry(*t);
    if (!entry) return unexpected(std::move(entry).error());
    // insert() reports false in `second` when the value is already there, so one call both tests
    // and records it. The entry is moved into the list only after both checks have used it.
    if (!names.insert(entry->name).second)
      return unexpected(at_line(*t) + "the name \"" + entry->name + "\" is given twice");
    // Two entries of one token would make its name (and so its rights) ambiguous.
    if (!digests.insert(entry->sha256).second)
      return unexpected(at_line(*t) + "token \"" + entry->name +
                        "\": the same sha256 as an earlier token");
    entries.push_back(std::move(entry).value());
  }
  return entries;
}

std::string format_token_entry(const TokenEntry& entry) {
  std::string out = "[[token]]\nname = " + common::toml_quote(entry.name) + "\nscopes = [";
  bool first = true;
  for (Scope s : kScopes) {
    if (!has_scope(entry.scopes, s)) continue;
    out += first ? "\"" : ", \"";
    out += scope_name(s);
    out += '"';
    first = false;
  }
  out += "]\n";
  // An empty list is still written, as `paths = []`, because dropping the line would turn "no
  // path" into "any path" when read back.
  if (entry.paths) {
    out += "paths = [";
    for (std::size_t i = 0; i < entry.paths->size(); ++i) {
      if (i) out += ", ";
      // Written with the closing slash, which normalise_prefix() drops again on reading: "photos"
      // becomes "photos/", and the empty prefix becomes "/".
      out += common::toml_quote(display_prefix((*entry.paths)[i]));
    }
    out += "]\n";
  }
  out += "sha256 = \"" + hex_digest(entry.sha256) + "\"\n";
  return out;
}

common::Result<std::string, std::string> normalise_prefix(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return unexpected("the path prefix " + common::quoted_debug(text) + " holds a NUL byte");
  std::string out;
  // The walk can only be stopped, not made to fail, so this flag carries the reason out of the
  // lambda.
  bool climbs = false;
  for_each_component(text, [&](std::string_view part) {
    if (part == "..") {
      climbs = true;
      return false;
    }
    // The separator goes before every component but the first, so the result neither starts nor
    // ends with "/".
    if (!out.empty()) out += '/';
    out += part;
    return true;
  });
  if (climbs)
    return unexpected("the path prefix " + common::quoted_debug(text) +
                      " has a \"..\" component; prefixes lie below the mount point");
  return out;
}

std::string display_prefix(std::string_view prefix) {
  return prefix.empty() ? std::string("/") : std::string(prefix) + "/";
}

bool covers(const std::vector<std::string>& prefixes, std::string_view pin_path) {
  // The whole path is searched for ".." before any matching, because the match below stops once
  // the prefix is used up: with prefix "photos", the path "photos/../docs" would match on its
  // first component.
  bool climbs = false;
  for_each_component(pin_path, [&](std::string_view part) {
    climbs = part == "..";
    return !climbs;
  });
  if (climbs) return false;
  // An empty `prefixes` skips this loop and covers nothing. An empty prefix is used up from the
  // start and so covers any path that got this far.
  for (const std::string& prefix : prefixes) {
    // Walk the prefix's components against the path's; every one must match in turn.
    std::size_t pos = 0;  // in `prefix`, which has no empty or "." component
    bool match = true;
    for_each_component(pin_path, [&](std::string_view part) {
      if (pos >= prefix.size()) return false;  // the prefix is used up: it covers the path
      std::size_t end = prefix.find('/', pos);
      if (end == std::string::npos) end = prefix.size();
      // Whole components are compared, so "photos" does not match "photos-private".
      if (std::string_view(prefix).substr(pos, end - pos) != part) {
        match = false;
        return false;
      }
      // Steps over the "/", or one past the end after the last component. With prefix
      // "photos/2024" (11 characters), the path "photos/2024/a.jpg" moves `pos` from 0 to 7 to 12
      // and is covered; the path "photos" leaves it at 7 and is not.
      pos = end + 1;
      return true;
    });
    // A path shorter than the prefix (its folder's parent) is not covered.
    if (match && pos >= prefix.size()) return true;
  }
  return false;
}

}  // namespace auth
