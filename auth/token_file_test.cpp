/*
 * Tests the tokens file format on strings alone, with no disk and no state shared between tests.
 * Text goes through parse_token_file to entries, and what format_token_entry makes of those must
 * parse back to equal entries. One table of malformed texts fixes the wording of the errors; a
 * second runs raw prefixes through normalise_prefix and then covers, to fix which pin paths a
 * token reaches.
 */
#include "auth/token_file.h"

#include <gtest/gtest.h>

#include "auth/token_crypto.h"

namespace auth {
namespace {

// Already lower case, so hex_digest must give back this very string.
const std::string kSha(64, 'a');

TEST(TokenFile, ReadsEntriesAndWritesThemBackAlike) {
  const std::string text =
      "# tokens\n"
      "[[token]]\n"
      "name = \"backup\"\n"
      "scopes = [\"read\", \"pin\"]\n"
      "paths = [\"/photos//2024/\", \"docs/./a\", \"/\"]\n"
      "sha256 = \"" +
      kSha +
      "\"\n"
      "\n"
      "[[token]]\n"
      "name = \"ops.1_x-y\"\n"
      "scopes = [\"delete\"]\n"
      "sha256 = \"" +
      std::string(64, 'B') + "\"\n";
  auto parsed = parse_token_file(text);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 2u);
  const TokenEntry& a = (*parsed)[0];
  EXPECT_EQ(a.name, "backup");
  // The order in the file is not kept: "read", "pin" comes out as "pin,read".
  EXPECT_EQ(scopes_text(a.scopes), "pin,read");
  // The normal form has no outer slashes and no empty or "." components, so "/photos//2024/"
  // becomes "photos/2024". The root "/" becomes the empty string.
  EXPECT_EQ(a.paths, (std::vector<std::string>{"photos/2024", "docs/a", ""}));
  EXPECT_EQ(hex_digest(a.sha256), kSha);
  const TokenEntry& b = (*parsed)[1];
  EXPECT_EQ(scopes_text(b.scopes), "delete");
  EXPECT_FALSE(b.paths);  // absent: any path
  // Digits are read in either case and printed in lower case, so 64 times 'B' comes back as 64
  // times 'b'.
  EXPECT_EQ(hex_digest(b.sha256), std::string(64, 'b'));

  // Entries are compared, not text: comments, spacing, digit case and the paths as first written
  // do not survive the round trip.
  std::string written;
  for (const TokenEntry& e : *parsed) written += format_token_entry(e);
  EXPECT_EQ(parse_token_file(written).value(), *parsed);
  EXPECT_NE(written.find("paths = [\"photos/2024/\", \"docs/a/\", \"/\"]"), std::string::npos)
      << written;

  // A file without entries is valid and gives an empty list, not an error.
  EXPECT_TRUE(parse_token_file("").value().empty());
  EXPECT_TRUE(parse_token_file("# nothing yet\n").value().empty());
}

TEST(TokenFile, RefusesWhatItCannotReadWithTheLineAndTheProblem) {
  const std::string sha = "sha256 = \"" + kSha + "\"\n";
  struct Case {
    std::string text;
    std::string error;  // a part of the one-line error
  };
  const Case cases[] = {
      {"[[token]\n", "line 1, column"},
      {"tokens = 1\n", "unknown key \"tokens\""},
      {"token = 1\n", "`token` must be a list of [[token]] tables"},
      {"token = [1]\n", "found integer"},
      {"[[token]]\nscopes = []\n" + sha, "line 1: a token: `name` is missing"},
      {"[[token]]\nname = 7\nscopes = []\n" + sha, "`name` must be a string, found integer"},
      {"[[token]]\nname = \"a b\"\nscopes = []\n" + sha, "the name \"a b\" is not"},
      {"[[token]]\nname = \"-x\"\nscopes = []\n" + sha, "the name \"-x\" is not"},
      {"[[token]]\nname = \"" + std::string(65, 'n') + "\"\nscopes = []\n" + sha, "is not 1 to 64"},
      {"[[token]]\nname = \"a\"\nscope = [\"pin\"]\n" + sha, "token \"a\": unknown key \"scope\""},
      {"[[token]]\nname = \"a\"\n" + sha, "token \"a\": `scopes` is missing"},
      {"[[token]]\nname = \"a\"\nscopes = \"pin\"\n" + sha, "`scopes` must be a list"},
      {"[[token]]\nname = \"a\"\nscopes = [\"write\"]\n" + sha, "unknown scope \"write\""},
      {"[[token]]\nname = \"a\"\nscopes = [1]\n" + sha, "unknown scope integer"},
      {"[[token]]\nname = \"a\"\nscopes = []\npaths = \"x\"\n" + sha, "`paths` must be a list"},
      {"[[token]]\nname = \"a\"\nscopes = []\npaths = [\"a/../b\"]\n" + sha,
       "the path prefix \"a/../b\" has a \"..\" component"},
      {"[[token]]\nname = \"a\"\nscopes = []\n", "`sha256` is missing"},
      {"[[token]]\nname = \"a\"\nscopes = []\nsha256 = \"abc\"\n", "64 hexadecimal digits"},
      {"[[token]]\nname = \"a\"\nscopes = []\nsha256 = \"" + std::string(64, 'g') + "\"\n",
       "64 hexadecimal digits"},
      {"[[token]]\nname = \"a\"\nscopes = []\n" + sha + "[[token]]\nname = \"a\"\nscopes = []\n" +
           "sha256 = \"" + std::string(64, 'c') + "\"\n",
       "line 5: the name \"a\" is given twice"},
      {"[[token]]\nname = \"a\"\nscopes = []\n" + sha + "[[token]]\nname = \"b\"\nscopes = []\n" +
           sha,
       "line 5: token \"b\": the same sha256 as an earlier token"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_token_file(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
    // The error is put into one-line messages by its callers, so it must not bring a line break
    // along.
    EXPECT_EQ(parsed.error().find('\n'), std::string::npos) << parsed.error();
  }
}

TEST(TokenFile, PathPrefixesCoverWholeComponentsOnly) {
  struct Case {
    std::vector<std::string> prefixes;  // as written
    std::string pin_path;
    bool covered;
  };
  // A plain comparison of leading bytes would let "photos/" reach "photosx" once its slash is
  // normalised away, so a match must end at a component's end. An empty list covers nothing,
  // whereas an entry with no `paths` at all may use any path.
  const Case cases[] = {
      {{"photos/"}, "photos", true},
      {{"photos/"}, "photos/2024/a.jpg", true},
      {{"photos"}, "photos/2024", true},
      {{"photos/"}, "photos-private/a.jpg", false},
      {{"photos/"}, "photosx", false},
      {{"photos-private/"}, "photos-private/a.jpg", true},
      {{"photos/2024/"}, "photos", false},  // the folder above is more than the prefix grants
      {{"photos/2024/"}, "photos/2024/x", true},
      {{"photos/2024/"}, "photos/2025/x", false},
      {{"/photos/"}, "photos//./2024", true},
      {{"photos/"}, "/photos/a", true},
      {{"photos/"}, "photos/../private", false},
      {{"/"}, "anything/at/all", true},
      {{"/"}, "a/../b", false},
      {{}, "photos", false},
      {{"docs/", "photos/"}, "photos/a", true},
      {{"Photos/"}, "photos/a", false},  // byte for byte
      {{"photos/"}, "", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> normal;
    // covers expects prefixes in normal form, but the pin path goes in as written:
    // "photos//./2024" has to match "photos" without help from the caller.
    for (const std::string& p : c.prefixes) normal.push_back(normalise_prefix(p).value());
    EXPECT_EQ(covers(normal, c.pin_path), c.covered)
        << (c.prefixes.empty() ? "" : c.prefixes.front()) << " / " << c.pin_path;
  }
  EXPECT_EQ(display_prefix(normalise_prefix("a//b/").value()), "a/b/");
  EXPECT_EQ(display_prefix(normalise_prefix("").value()), "/");
  // The length keeps the zero byte in the string; without it the literal would end after "a" and
  // be an acceptable prefix.
  EXPECT_FALSE(normalise_prefix(std::string("a\0b", 3)));
  EXPECT_FALSE(normalise_prefix("../x"));
}

}  // namespace
}  // namespace auth
