/*
 * Builds the JSON text of two reply records by appending to one string. Each to_json writes braces
 * and commas by hand and relies on append_key, append_bool and append_json_string for the parts
 * between. Text values go through append_json_string, which escapes them and replaces broken
 * UTF-8, so they cannot end their literal early.
 */
#include "common/meta.h"

#include "common/text.h"

namespace common {
namespace {

void append_key(std::string& out, std::string_view key) {
  append_json_string(out, key);
  out.push_back(':');
}

void append_bool(std::string& out, bool v) {
  out += v ? "true" : "false";
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  // The loop header has no step: a valid multi-byte sequence moves `i` by its length, everything
  // else by 1.
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const std::size_t len = utf8_sequence_length(s, i);
      // Only the one bad byte is replaced and scanning resumes right after it, so a, 0xff, b gives
      // a, U+FFFD, b.
      if (len == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not part of valid UTF-8
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string PacketRes::to_json() const {
  std::string out = "{";
  append_key(out, "pubkey");
  append_json_string(out, pubkey);
  out.push_back(',');
  append_key(out, "file");
  append_json_string(out, file);
  out.push_back(',');
  append_key(out, "file_id");
  append_json_string(out, file_id);
  out.push_back(',');
  append_key(out, "failed");
  append_bool(out, failed);
  out.push_back(',');
  append_key(out, "cause");
  append_json_string(out, cause);
  out.push_back('}');
  return out;
}

std::string PongState::to_json() const {
  std::string out = "{";
  append_key(out, "ood_status");
  // The nested object is opened, closed and followed by its comma here; both values are written as
  // unquoted decimal numbers.
  out += "{\"count\":" + std::to_string(ood_status.count) +
         ",\"storage_size\":" + std::to_string(ood_status.storage_size) + "},";
  append_key(out, "pong");
  append_bool(out, pong);
  out.push_back(',');
  append_key(out, "cause");
  append_json_string(out, cause);
  out.push_back(',');
  append_key(out, "cyfs");
  append_bool(out, cyfs);
  out.push_back(',');
  append_key(out, "version");
  append_json_string(out, version);
  out.push_back(',');
  append_key(out, "date");
  append_json_string(out, date);
  out.push_back('}');
  return out;
}

}  // namespace common
