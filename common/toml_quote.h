// A text as a TOML basic string, for the files and lines the node writes in TOML.
#pragma once

#include <string>
#include <string_view>

namespace common {

// `text` as a TOML basic string, quotes included.
std::string toml_quote(std::string_view text);

}  // namespace common
