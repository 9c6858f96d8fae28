// Byte-level text checks that the HTTP side, the stack codec and the start-up share.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace common {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut short.
bool is_valid_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Equal but for the case of ASCII letters (HTTP field names); other bytes compare as they are.
bool iequals(std::string_view a, std::string_view b);

}  // namespace common
