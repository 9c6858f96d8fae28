/*
 * Compares both escaping functions with fixed pairs of input and output covering quotes,
 * backslashes, control characters and UTF-8.
 */
#include "common/debug_text.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(DebugText, QuotedDebugEscapesWhatWouldBreakTheLine) {
  // The explicit length 3 keeps the zero byte and the y after it, which a plain literal would cut
  // off.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"QmUNLLsPACC", R"("QmUNLLsPACC")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("x\0y", 3), R"("x\0y")"},
      {"\x1b[31m\x7f", R"("\u{1b}[31m\u{7f}")"},
      {"f\xc3\xbcr", "\"f\xc3\xbcr\""},  // printable UTF-8 stays as it is
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quoted_debug(in), out) << in;
}

TEST(DebugText, EscapedControlsChangesNothingElse) {
  // Quotes and backslashes must pass unchanged here, unlike in quoted_debug.
  const std::pair<std::string, std::string> cases[] = {
      {"expected 'true', saw 't\n'", "expected 'true', saw 't\\n'"},
      {"saw 'f\r' \"q\" \\", "saw 'f\\r' \"q\" \\"},
      {"\x1b[31m\t\x7f", R"(\u{1b}[31m\t\u{7f})"},
      {"f\xc3\xbcr", "f\xc3\xbcr"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escaped_controls(in), out) << in;
}

}  // namespace
}  // namespace common
