// Reading a whole text file that a person wrote (the configuration, the tokens file).
#pragma once

#include <string>

#include "common/result.h"

namespace common {

// The whole file as UTF-8 text, or why it cannot be had (a directory, unreadable, not UTF-8):
// the OS error text, or "stream did not contain valid UTF-8".
Result<std::string, std::string> read_text_file(const char* path);

}  // namespace common
