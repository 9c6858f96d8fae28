// Reading the configuration file.
#pragma once

#include <string>

#include "common/result.h"

namespace cli {

// The whole file as UTF-8 text, or why it cannot be had (a directory, unreadable, not UTF-8):
// the OS error text, or "stream did not contain valid UTF-8".
common::Result<std::string, std::string> read_config_text(const char* path);

}  // namespace cli
