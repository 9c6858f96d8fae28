#include "engine/decode.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(PercentDecode, DecodesEscapesAndKeepsBrokenOnes) {
  struct Case {
    std::string_view in;
    bool plus_as_space;
    std::string out;
  };
  const Case cases[] = {
      {"a%20b", false, "a b"}, {"a%2fb%2F", false, "a/b/"},
      {"a+b", false, "a+b"},   {"a+b", true, "a b"},
      {"%2B", true, "+"},      {"100%", false, "100%"},
      {"%4", false, "%4"},     {"%zz%41", false, "%zzA"},
      {"%%41", false, "%A"},   {"%00x", false, std::string("\0x", 2)},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.in, c.plus_as_space), c.out) << c.in;
  }
}

TEST(Utf8, AcceptsOnlyWellFormedText) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xFF", false},              // never valid
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"\xC3", false},              // cut short at the end
      {"\x80", false},              // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(ObjectParam, DecodesOrFallsBackToTheRawText) {
  EXPECT_EQ(decode_object_param("photos/2024"), "photos/2024");
  EXPECT_EQ(decode_object_param("a%20b"), "a b");
  EXPECT_EQ(decode_object_param("a+b"), "a+b");
  EXPECT_EQ(decode_object_param("a%FF"), "a%FF");  // the decoded bytes are not UTF-8
  EXPECT_EQ(decode_object_param("caf%C3%A9"), "caf\xC3\xA9");
  EXPECT_EQ(decode_object_param("50%"), "50%");
}

TEST(UnsafePath, RefusesParentComponentsAndNul) {
  struct Case {
    std::string path;
    bool unsafe;
  };
  const Case cases[] = {
      {"", false},      {"photos/2024", false}, {"a..b/..c/d..", false},
      {".../x", false}, {"./x", false},         {"..", true},
      {"../etc", true}, {"a/../b", true},       {"a/..", true},
      {"/..", true},    {"a//../", true},       {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unsafe_path(c.path), c.unsafe) << c.path;
}

}  // namespace
}  // namespace engine
