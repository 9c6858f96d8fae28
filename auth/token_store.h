// What `pin-node token add|list|revoke` does to a tokens file. The file is changed under a lock
// on its folder (two commands at once do not lose an entry) and replaced as a whole (a node
// reading it sees the old file or the new one, never half of one), keeping its mode and owner;
// a new file gets mode 0600. `add` appends its entry after what the file holds; `revoke` takes
// out the entry's lines and the comment lines right above it, leaving the rest as written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "auth/token_file.h"
#include "common/result.h"

namespace auth {

struct AddedToken {
  std::string token;  // the token itself: shown once, stored nowhere
  TokenEntry entry;
  std::string file;  // the file written, absolute
};

// Generates a token for `name` (which must be new in the file) with `scopes` and, when given,
// `paths` (prefixes as the user wrote them, normalised here), and appends its entry. A missing
// file is created; its folder must exist. The error is one line.
common::Result<AddedToken, std::string> add_token(
    const std::string& path, const std::string& name, Scopes scopes,
    const std::optional<std::vector<std::string>>& paths);

// The file's entries; a file that does not exist has none.
common::Result<std::vector<TokenEntry>, std::string> list_tokens(const std::string& path);

// Removes the entry named `name`; gives it.
common::Result<TokenEntry, std::string> revoke_token(const std::string& path,
                                                     const std::string& name);

}  // namespace auth
