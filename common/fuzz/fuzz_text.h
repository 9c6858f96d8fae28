// The readable input form of the fuzz targets that take HTTP messages, so that seeds can be
// written and read by hand:
//
//   <start line>
//   <name>: <value>
//   ...
//   <empty line>
//   <body>
//
// Several messages in one input are separated by a line holding only "%%".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::fuzz {

struct TextMessage {
  std::string_view start_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The messages of `text`, split at the "%%" lines.
inline std::vector<std::string_view> split_messages(std::string_view text) {
  constexpr std::string_view kSeparator = "\n%%\n";
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find(kSeparator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + kSeparator.size());
  }
}

// A header line is "name: value" (the space is optional); a line without ':' is a name with an
// empty value. The first empty line ends the headers.
inline TextMessage parse_text_message(std::string_view text) {
  TextMessage m;
  auto next_line = [&text]() {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return line;
  };
  m.start_line = next_line();
  while (!text.empty()) {
    const std::string_view line = next_line();
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    m.headers.emplace_back(name, value);
  }
  m.body = text;
  return m;
}

}  // namespace common::fuzz
