// Byte-level text checks that the HTTP side, the stack codec and the start-up share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace common {

// Length of the well-formed UTF-8 sequence that starts at bytes[i] (1 for ASCII), or 0 when
// none does. Strict: no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut
// short. `i` must be below bytes.size().
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// Strict UTF-8 (see utf8_sequence_length).
bool is_valid_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The value of a hexadecimal digit of either case (0 to 15), or -1 for any other byte.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Equal but for the case of ASCII letters (HTTP field names); other bytes compare as they are.
bool iequals(std::string_view a, std::string_view b);

}  // namespace common
