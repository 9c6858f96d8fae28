/*
 * Checks percent-decoding, the object parameter's fallback and the path check with tables of
 * inputs and expected results, mostly at the edges of each rule.
 */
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
  // A broken escape gives up only its "%", and scanning resumes at the next character: "%zz%41"
  // still decodes its second escape, and "%%41" becomes "%A".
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

TEST(ObjectParam, DecodesOrFallsBackToTheRawText) {
  EXPECT_EQ(decode_object_param("photos/2024"), "photos/2024");
  EXPECT_EQ(decode_object_param("a%20b"), "a b");
  EXPECT_EQ(decode_object_param("a+b"), "a+b");
  // The raw text is plain ASCII, so it serves as the fallback, escape included.
  EXPECT_EQ(decode_object_param("a%FF"), "a%FF");  // the decoded bytes are not UTF-8
  EXPECT_EQ(decode_object_param("caf%C3%A9"), "caf\xC3\xA9");
  EXPECT_EQ(decode_object_param("50%"), "50%");
  EXPECT_EQ(decode_object_param("a\xff"), std::nullopt);  // neither form is UTF-8
  EXPECT_EQ(decode_object_param("\xC3%A9"), "\xC3\xA9");  // UTF-8 only once decoded
}

TEST(UnsafePath, RefusesParentComponentsAndNul) {
  struct Case {
    std::string path;
    bool unsafe;
  };
  // Only a whole component equal to ".." counts, so "a..b" and "..." pass. The explicit length 3
  // keeps the NUL and the "b" behind it in the string.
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
