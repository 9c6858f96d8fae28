#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(Utf8, AcceptsOnlyWellFormedText) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"", true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF, the last code point
      {"\xFF", false},              // never valid
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x80\x80\xAF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},  // above U+10FFFF by its first byte
      {"\xE2\x82", false},          // cut short
      {"\xC3", false},              // cut short at the end
      {"\x80", false},              // lone continuation
      {"\xE2\x28\xA1", false},      // a continuation byte missing in the middle
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(is_valid_utf8(bytes), c.valid) << c.bytes;
  }
}

TEST(Iequals, IgnoresTheCaseOfAsciiLettersOnly) {
  EXPECT_TRUE(iequals("Content-Type", "content-type"));
  EXPECT_TRUE(iequals("", ""));
  EXPECT_FALSE(iequals("content-type", "content-typ"));
  EXPECT_FALSE(iequals("a", "b"));
  EXPECT_FALSE(iequals("[", "{"));                // 'Z' + 1 and 'z' + 1 are not letters
  EXPECT_FALSE(iequals("\xC3\xA9", "\xC3\x89"));  // é and É: not ASCII
}

}  // namespace
}  // namespace common
