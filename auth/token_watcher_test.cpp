/*
 * Exercises the token watcher against a real file in a temporary folder, mostly by calling check()
 * directly so that no timing is involved. Each step writes or removes the file, looks once, and
 * then asks through authorize() which tokens are let in. The last test alone starts the thread and
 * has to wait for it.
 */
#include "auth/token_watcher.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "auth/access.h"
#include "auth/token_crypto.h"

namespace auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The file stores a digest of each token, not the token itself. Entries get distinct names:
// {"two", "three"} become t0 and t1, both with the read scope that knows() asks for.
std::string file_with(std::initializer_list<std::string_view> tokens) {
  std::string text;
  int n = 0;
  for (std::string_view t : tokens) {
    TokenEntry e;
    e.name = "t" + std::to_string(n++);
    e.scopes = static_cast<Scopes>(Scope::read);
    e.sha256 = token_digest(t);
    text += format_token_entry(e);
  }
  return text;
}

bool knows(const AccessControl& access, std::string_view token) {
  return authorize(access.tokens(), {"Bearer " + std::string(token), 1}, Scope::read).allowed();
}

class TokenWatcherTest : public ::testing::Test {
 protected:
  TokenWatcherTest() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/pin_watch_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    file_ = (dir_ / "tokens.toml").string();
  }
  ~TokenWatcherTest() override { fs::remove_all(dir_); }
  void write(const std::string& text) {
    // As an editor saves: a new file renamed over the old one.
    std::ofstream(file_ + ".new", std::ios::binary) << text;
    fs::rename(file_ + ".new", file_);
  }

  fs::path dir_;
  std::string file_;
};

TEST_F(TokenWatcherTest, ANewFileReplacesTheSetAndABrokenOneKeepsIt) {
  EXPECT_NE(TokenWatcher::open(file_, false).error().find("cannot be read"), std::string::npos);
  write(file_with({"one"}));
  auto watcher = TokenWatcher::open(file_, false).value();
  // Taken once and used to the end, so the test also shows that check() updates this same object.
  const AccessControl& access = *watcher->access();
  EXPECT_TRUE(knows(access, "one"));
  EXPECT_FALSE(watcher->check(false)) << "unchanged";

  write(file_with({"two"}));
  EXPECT_TRUE(watcher->check(false));
  EXPECT_FALSE(knows(access, "one"));
  EXPECT_TRUE(knows(access, "two"));

  write("[[token]]\nname = \"x\"\n");
  EXPECT_FALSE(watcher->check(false));
  EXPECT_TRUE(knows(access, "two")) << "a file that does not parse changes nothing";
  fs::remove(file_);
  EXPECT_FALSE(watcher->check(false));
  EXPECT_TRUE(knows(access, "two")) << "nor does a file that went";

  // The same text again is read again when asked (SIGHUP), and only then.
  write(file_with({"two", "three"}));
  std::ofstream(file_, std::ios::app) << "";
  // The file was missing at the last look, so its stamp differs now; the next look finds it equal,
  // and only force gets past that.
  EXPECT_TRUE(watcher->check(false));
  EXPECT_FALSE(watcher->check(false));
  EXPECT_TRUE(watcher->check(true));
  EXPECT_TRUE(knows(access, "three"));
}

TEST_F(TokenWatcherTest, ItsThreadNoticesAChangeAndAReloadAtOnce) {
  write(file_with({"one"}));
  auto watcher = TokenWatcher::open(file_, false, 20ms).value();
  watcher->start();
  write(file_with({"two"}));
  // Bounds the wait: if the thread never picks up the file, the expectation after the loop fails
  // instead of the test hanging.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!knows(*watcher->access(), "two") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(knows(*watcher->access(), "two"));
  watcher->reload();
  watcher->stop();
  watcher->stop();  // again: nothing to do
}

}  // namespace
}  // namespace auth
