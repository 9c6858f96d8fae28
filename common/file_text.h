// Reading a small file that must be UTF-8 text (a configuration, a token).
#pragma once

#include <string>

#include "common/result.h"

namespace common {

// The whole file as UTF-8 text, or why it cannot be had (a directory, unreadable, not UTF-8):
// the OS error text, or "stream did not contain valid UTF-8".
Result<std::string, std::string> read_utf8_file(const char* path);

}  // namespace common
