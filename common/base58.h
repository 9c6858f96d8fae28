// Base58 with the Bitcoin alphabet (base58btc), used by object ids and version-0 CIDs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

std::string base58_encode(std::span<const std::uint8_t> bytes);
// Nothing for a character outside the alphabet.
std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text);

}  // namespace common
