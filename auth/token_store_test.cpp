/*
 * Runs add_token, list_tokens and revoke_token against real files, each test in a temporary folder
 * of its own. The tests check the results returned and also the bytes, mode and links left on
 * disk, since the store promises to keep what it was not asked to change. Steps within a test
 * build on each other: later counts and contents depend on the adds and revokes before them.
 */
#include "auth/token_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "auth/token_crypto.h"

namespace auth {
namespace {

namespace fs = std::filesystem;

// One scope as a set of scopes, so that it can be passed alone or joined with | to another.
constexpr Scopes kPin = static_cast<Scopes>(Scope::pin);
constexpr Scopes kRead = static_cast<Scopes>(Scope::read);

// Binary mode keeps the bytes as they are, for exact comparisons. A file that cannot be opened
// reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only the folder exists when a test starts; file_ names a file that the test or add_token has yet
// to create.
class TokenStore : public ::testing::Test {
 protected:
  TokenStore() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char tmpl[] = "/tmp/pin_tokens_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    file_ = (dir_ / "tokens.toml").string();
  }
  ~TokenStore() override { fs::remove_all(dir_); }

  unsigned mode() const {
    struct stat st {};
    ::stat(file_.c_str(), &st);
    // The mask drops the file type bits, so the result compares directly with 0600 or 0640.
    return st.st_mode & 07777;
  }

  fs::path dir_;
  std::string file_;
};

TEST_F(TokenStore, AddCreatesAPrivateFileThatHoldsOnlyTheDigest) {
  EXPECT_TRUE(list_tokens(file_).value().empty());  // no file yet: no tokens
  auto added = add_token(file_, "backup", kPin | kRead, std::vector<std::string>{"/photos//"});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->file, fs::canonical(file_).string());
  EXPECT_EQ(mode(), 0600u);
  const std::string text = read(file_);
  EXPECT_EQ(text.find(added->token), std::string::npos) << "the token itself is never stored";
  EXPECT_NE(text.find(hex_digest(token_digest(added->token))), std::string::npos) << text;

  auto listed = list_tokens(file_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], added->entry);
  EXPECT_EQ((*listed)[0].paths, (std::vector<std::string>{"photos"}));

  // From here on each add must fail and write nothing: a name in use, a name with a space, a
  // prefix with "..", and a folder that does not exist. The count of one at the end shows that the
  // file was left alone.
  auto again = add_token(file_, "backup", kRead, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("a token named \"backup\" is already in"), std::string::npos);
  EXPECT_FALSE(add_token(file_, "bad name", kRead, std::nullopt));
  EXPECT_FALSE(add_token(file_, "up", kPin, std::vector<std::string>{"../etc"}));
  EXPECT_FALSE(add_token((dir_ / "missing" / "t.toml").string(), "a", kRead, std::nullopt));
  EXPECT_EQ(list_tokens(file_).value().size(), 1u);
}

TEST_F(TokenStore, AddAndRevokeKeepTheRestOfTheFileAsWritten) {
  // Comments stand in three kinds of place: set apart by a blank line, right above a header, and
  // at the end of a line. Each is treated differently when an entry goes.
  const std::string start =
      "# our tokens\n"
      "\n"
      "# the nightly backup\n"
      "[[token]]\n"
      "name = \"backup\"\n"
      "scopes = [\"read\"]   # only reads\n"
      "sha256 = \"" +
      std::string(64, 'a') +
      "\"\n"
      "\n"
      "# the photo frame\n"
      "[[token]]\n"
      "name = \"frame\"\n"
      "scopes = [\"pin\"]\n"
      "sha256 = \"" +
      std::string(64, 'b') + "\"";  // no line break at the end
  std::ofstream(file_) << start;
  ::chmod(file_.c_str(), 0640);

  auto added = add_token(file_, "ci", kPin, std::nullopt);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(mode(), 0640u) << "the mode is kept";
  const std::string with_ci = read(file_);
  // add_token first ends the unfinished last line and adds a blank one, so the old text remains an
  // unchanged beginning of the new.
  EXPECT_EQ(with_ci.substr(0, start.size()), start);
  EXPECT_EQ(list_tokens(file_).value().size(), 3u);

  auto revoked = revoke_token(file_, "backup");
  ASSERT_TRUE(revoked) << revoked.error();
  EXPECT_EQ(revoked->name, "backup");
  const std::string after = read(file_);
  // rfind from position 0 can match only at the start, so this tests how the file begins.
  EXPECT_EQ(after.rfind("# our tokens\n\n# the photo frame\n[[token]]\nname = \"frame\"", 0), 0u)
      << after;
  EXPECT_EQ(after.find("nightly"), std::string::npos) << after;
  auto left = list_tokens(file_).value();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].name, "frame");
  EXPECT_EQ(left[1], added->entry);

  auto unknown = revoke_token(file_, "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("no token named \"nobody\""), std::string::npos);
  ASSERT_TRUE(revoke_token(file_, "ci"));
  ASSERT_TRUE(revoke_token(file_, "frame"));
  EXPECT_TRUE(list_tokens(file_).value().empty());
}

TEST_F(TokenStore, ABrokenFileIsLeftAloneAndALinkIsFollowed) {
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // add_token reads it.
  std::ofstream(file_) << "[[token]\n";
  auto added = add_token(file_, "a", kRead, std::nullopt);
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().find("nothing was changed"), std::string::npos) << added.error();
  EXPECT_FALSE(revoke_token(file_, "a"));
  EXPECT_EQ(read(file_), "[[token]\n");

  // An inline list is written anew as tables when an entry goes.
  std::ofstream(file_, std::ios::trunc)
      << "token = [{name = \"a\", scopes = [\"read\"], sha256 = \"" << std::string(64, 'a')
      << "\"}, {name = \"b\", scopes = [\"pin\"], sha256 = \"" << std::string(64, 'b') << "\"}]\n";
  // Inline entries have no lines of their own to cut, so text_without gives nothing and whole_file
  // writes the remaining entry.
  ASSERT_TRUE(revoke_token(file_, "a"));
  auto left = list_tokens(file_).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "b");

  const fs::path link = dir_ / "link.toml";
  fs::create_symlink(file_, link);
  // The rename must land on the link's target. Landing on the link itself would turn it into a
  // regular file and leave file_ with one entry.
  ASSERT_TRUE(add_token(link.string(), "c", kRead, std::nullopt));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(list_tokens(file_).value().size(), 2u);
}

}  // namespace
}  // namespace auth
