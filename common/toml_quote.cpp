#include "common/toml_quote.h"

#include "common/meta.h"

namespace common {

std::string toml_quote(std::string_view text) {
  // JSON's escapes are TOML's too; TOML also wants DEL escaped (a byte that never occurs
  // inside a multi-byte UTF-8 sequence).
  std::string json;
  append_json_string(json, text);
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '\x7f') {
      out += "\\u007F";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace common
