#include "common/pubkey.h"

#include <algorithm>

#include "common/base58.h"
#include "common/cid.h"

namespace common {
namespace {

// Longer texts are refused before any decoding; a version-0 text has 46 characters.
constexpr std::size_t kMaxTextSize = 60;

struct ErrorText {
  std::string_view text;
  std::string_view name;
};
// Indexed by ParsePubkeyError.
constexpr ErrorText kErrorTexts[] = {
    {"String is the wrong size", "WrongSize"},
    {"Invalid CID string", "Invalid"},
};

}  // namespace

std::string_view to_string(ParsePubkeyError e) {
  return kErrorTexts[static_cast<int>(e)].text;
}

std::string_view debug_name(ParsePubkeyError e) {
  return kErrorTexts[static_cast<int>(e)].name;
}

Result<Pubkey, ParsePubkeyError> Pubkey::parse(std::string_view text) {
  if (text.size() >= kMaxTextSize) return unexpected(ParsePubkeyError::WrongSize);
  auto cid = Cid::parse(text);
  if (!cid) return unexpected(ParsePubkeyError::Invalid);
  const auto bytes = cid->to_bytes();
  if (bytes.size() != kSize) return unexpected(ParsePubkeyError::WrongSize);
  Pubkey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  return key;
}

std::string Pubkey::to_string() const {
  if (auto cid = Cid::from_bytes(bytes_)) return cid->to_string();
  // Unreachable for a parsed key; the raw bytes still identify it in a log line.
  return base58_encode(bytes_);
}

}  // namespace common
