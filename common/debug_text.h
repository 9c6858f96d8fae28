// The quoted form in which log lines and error descriptions show a text.
#pragma once

#include <string>
#include <string_view>

namespace common {

// `s` in double quotes with quotes, backslashes and control characters escaped ("\n", "\t",
// "\r", "\0", others as "\u{1b}"), so that the text stays on one line whatever it holds.
std::string quoted_debug(std::string_view s);

// `s` with only its control characters escaped as above: a message that quotes outside text
// stays on one line and reads as before otherwise.
std::string escaped_controls(std::string_view s);

}  // namespace common
