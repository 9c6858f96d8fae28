/*
 * Turns raw request text into bytes and object names, and spots paths that could leave their root.
 */
#include "engine/decode.h"

#include <cstdint>

#include "common/text.h"

namespace engine {

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // At least three characters must remain, so both digit reads stay in range; "%4" has two and
    // is copied as is.
    if (c == '%' && text.size() - i >= 3) {
      int hi = common::hex_value(text[i + 1]);
      int lo = common::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The loop's own increment passes the third character of the escape.
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::optional<std::string> decode_object_param(std::string_view raw) {
  std::string decoded = percent_decode(raw, false);
  if (common::is_valid_utf8(decoded)) return decoded;
  if (common::is_valid_utf8(raw)) return std::string(raw);
  return std::nullopt;
}

bool is_unsafe_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return true;
  std::size_t start = 0;
  // With "<=" a path ending in "/" gets a last, empty component; afterwards start is size + 1 and
  // the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace engine
