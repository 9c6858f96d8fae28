/*
 * Turns text into a form that stays on one line, for logs and error messages. Both public
 * functions walk the bytes and let append_control replace control characters. quoted_debug also
 * adds the surrounding quotes and escapes quotes and backslashes itself.
 */
#include "common/debug_text.h"

#include <cstdio>

namespace common {
namespace {

// Appends `c`, a control character as an escape; true when it was one.
bool append_control(std::string& out, char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\0':
      out += "\\0";
      return true;
    default: {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u != 0x7f) return false;
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(u));
      out += buf;
      return true;
    }
  }
}

}  // namespace

std::string quoted_debug(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (!append_control(out, c)) {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string escaped_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!append_control(out, c)) out += c;
  }
  return out;
}

}  // namespace common
