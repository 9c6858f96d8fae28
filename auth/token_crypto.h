// The cryptography of bearer tokens, all of it OpenSSL's libcrypto: new tokens from its random
// generator, their SHA-256, and a comparison of digests that takes the same time wherever they
// differ.
#pragma once

#include <string>
#include <string_view>

#include "auth/token_file.h"
#include "common/result.h"

namespace auth {

// Every token starts with this, so that secret scanners (and people) recognise one.
inline constexpr std::string_view kTokenPrefix = "pinnode_";

// A new token: kTokenPrefix and 32 random bytes in unpadded base64url (51 characters). The
// error says why the random generator failed.
common::Result<std::string, std::string> new_token();

// SHA-256 of the token's text as presented.
Digest token_digest(std::string_view token);

// Whether two digests are equal, in a time that does not depend on where they differ.
bool same_digest(const Digest& a, const Digest& b);

// The lower-case hexadecimal text of a digest.
std::string hex_digest(const Digest& d);

}  // namespace auth
