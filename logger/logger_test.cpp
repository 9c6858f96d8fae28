/*
 * Tests the filter, the two record formats, the swapping of the process-wide logger, and what
 * happens to a line that nobody reads or that finds no room. The output tests give a pipe's write
 * end to a WorkingLogger, or to write_or_drop() directly, then look at the bytes that come out of
 * the read end. Drops are checked through dropped_lines(), which counts for the whole process, so
 * those tests take its value first and compare the difference.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace logger {
namespace {

TEST(Filter, DirectivesMatchTargetAndItsChildren) {
  // The rows fix the matching rules. "engines" keeps the default warn, because a target matches at
  // a "::" boundary and not as a bare text prefix. With engine=debug and engine::http_node=off the
  // longer target wins, even though it is the stricter one. Spaces and letter case do not matter,
  // and a directive with an unreadable level, "bogus=loud", is skipped without spoiling the "info"
  // after it.
  struct Case {
    const char* filter;
    const char* target;
    Level expected;
  } cases[] = {
      {"", "engine::http_node", Level::Error},
      {"info", "engine::http_node", Level::Info},
      {"warn,engine=debug", "engine::http_node", Level::Debug},
      {"warn,engine=debug", "engines", Level::Warn},
      {"warn,engine=debug", "runtime::listener_handle", Level::Warn},
      {"engine=debug,engine::http_node=off", "engine::http_node", Level::Off},
      {"engine::http_node=trace", "engine", Level::Error},
      {" INFO , runtime = warn ", "runtime::prox_handle", Level::Warn},
      {"bogus=loud,info", "x", Level::Info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.filter).level_for(c.target), c.expected)
        << c.filter << " / " << c.target;
  }
  // The maximum has to cover the directives as well as the default: with error as default and
  // ood_lib at trace it is Trace. A global limit taken from the default alone would skip ood_lib's
  // records before its directive was consulted.
  EXPECT_EQ(Filter::parse("error,ood_lib=trace").max_level(), Level::Trace);
}

TEST(Format, LineHasNanosecondUtcTimePaddedLevelAndTarget) {
  std::string line = format_line(Level::Info, "engine::http_node", "Server listening on x");
  // The two spaces after INFO are padding: the level fills five characters, so a four-letter name
  // gets one extra space before the target.
  std::regex re(
      R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z INFO  engine::http_node\] Server listening on x$)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
  // ERROR already has five characters, so a single space follows it.
  EXPECT_NE(format_line(Level::Error, "t", "m").find(" ERROR t] m"), std::string::npos);
}

TEST(Setup, SecondSetupSwapsLoggerButRegistersOneShim) {
  // The swap acts on the whole process and is not undone at the end of the test. The output tests
  // below call WorkingLogger objects of their own instead of the installed one.
  replace_logger(std::make_shared<WorkingLogger>(Filter::parse("error"), false));
  EXPECT_FALSE(level_enabled(Level::Info));
  EXPECT_FALSE(enabled(Level::Info, "engine::http_node"));
  replace_logger(std::make_shared<WorkingLogger>(Filter::parse("info"), false));
  EXPECT_TRUE(level_enabled(Level::Info));
  EXPECT_TRUE(enabled(Level::Info, "engine::http_node"));
  // Two replacements still leave one shim, since only the slot behind the forwarder changes.
  EXPECT_EQ(registered_shims(), 1);
}

TEST(Format, JsonLineIsOneValidObjectWithTheFourKeys) {
  const std::string line = format_json(Level::Warn, "engine::http_node", "say \"hi\"");
  // Fixes the order of the keys as well as their form. The level is not padded here, unlike in the
  // line format.
  std::regex re(
      R"(^\{"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z","level":"WARN","target":"engine::http_node","msg":"say \\"hi\\""\}$)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
}

TEST(Format, JsonMessagesStayValidUtf8Json) {
  // The explicit length 7 keeps the NUL byte inside the string; built from the bare literal it
  // would end at "nul". The literal "a\xff" is split from "b" because b is a hex digit and would
  // be read as part of the escape. A cut sequence such as e2 82 gives two replacement characters,
  // one for each byte.
  struct Case {
    std::string message;
    std::string escaped;  // as written between the quotes
    std::string decoded;  // what a JSON reader gets back
  } cases[] = {
      {"plain", "plain", "plain"},
      {"q\"b\\s/", "q\\\"b\\\\s/", "q\"b\\s/"},
      {"l1\nl2\r\t", "l1\\nl2\\r\\t", "l1\nl2\r\t"},
      {std::string("nul\0\x01\x1f\x7f", 7), "nul\\u0000\\u0001\\u001f\x7f",
       std::string("nul\0\x01\x1f\x7f", 7)},
      {"größe ✓ 𝄞", "größe ✓ 𝄞", "größe ✓ 𝄞"},
      // Bytes that are not UTF-8 become U+FFFD, one per byte.
      {"a\xff"
       "b",
       "a\uFFFDb", "a\uFFFDb"},
      {"cut \xe2\x82", "cut \uFFFD\uFFFD", "cut \uFFFD\uFFFD"},
      {"overlong \xc0\xaf", "overlong \uFFFD\uFFFD", "overlong \uFFFD\uFFFD"},
      {"surrogate \xed\xa0\x80", "surrogate \uFFFD\uFFFD\uFFFD", "surrogate \uFFFD\uFFFD\uFFFD"},
      {"too high \xf4\x90\x80\x80", "too high \uFFFD\uFFFD\uFFFD\uFFFD",
       "too high \uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    const std::string line = format_json(Level::Info, "t", c.message);
    EXPECT_TRUE(line.ends_with(",\"msg\":\"" + c.escaped + "\"}")) << line;
    boost::system::error_code ec;
    auto value = boost::json::parse(line, ec);
    // Stops here when parsing fails, because the value is then null and as_object() would throw.
    ASSERT_FALSE(ec) << c.escaped;
    const auto& obj = value.as_object();
    // Catches a surplus key, which the comparison of the line's end cannot see.
    ASSERT_EQ(obj.size(), 4u);
    EXPECT_EQ(obj.at("msg").as_string(), c.decoded) << c.escaped;
    EXPECT_EQ(obj.at("level").as_string(), "INFO");
    EXPECT_EQ(obj.at("target").as_string(), "t");
  }
}

// A pipe whose ends close with the fixture.
struct Pipe {
  // -1 marks an end that is not open. A test that closes an end itself must set it back to -1, or
  // the destructor closes the same number again, which may by then belong to another descriptor.
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // Returns what the pipe holds now. The read end is made non-blocking first, because read() on an
  // empty pipe would otherwise block for as long as the write end stays open.
  std::string drain() {
    ::fcntl(read, F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(read, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Makes the write end non-blocking and fills it; returns how much went in.
  std::size_t fill() {
    ::fcntl(write, F_SETFL, O_NONBLOCK);
    // On Linux a write of up to 4096 bytes to a non-blocking pipe goes in whole or not at all, so
    // the loop ends on a full pipe with no partial chunk in it.
    std::string chunk(4096, 'x');
    std::size_t total = 0;
    ssize_t n;
    while ((n = ::write(write, chunk.data(), chunk.size())) > 0)
      total += static_cast<std::size_t>(n);
    return total;
  }
};

TEST(Output, WritesWholeLinesInEitherFormat) {
  Pipe pipe;
  WorkingLogger line(Filter::parse("info"), false, Format::Line, pipe.write);
  // Colour is switched on here on purpose, to show that the JSON format ignores it.
  WorkingLogger json(Filter::parse("info"), true, Format::Json, pipe.write);
  line.log(Level::Info, "engine::http_node", "hello");
  json.log(Level::Error, "engine::http_node", "a\nb");
  json.log(Level::Debug, "engine::http_node", "filtered out");
  // Reads straight after logging, so it relies on the lines being written by the time log()
  // returns. The anchored pattern below would also fail if the filtered Debug record had come
  // through.
  const std::string out = pipe.drain();
  std::regex re(
      R"(^\[[^ ]+ INFO  engine::http_node\] hello\n\{"ts":"[^"]+","level":"ERROR","target":"engine::http_node","msg":"a\\nb"\}\n$)");
  EXPECT_TRUE(std::regex_match(out, re)) << out;  // no colour codes in JSON
}

TEST(Output, ALineNobodyCanReadIsDroppedNotFatal) {
  // As in the node, which ignores SIGPIPE at start-up.
  ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  ::close(pipe.read);
  pipe.read = -1;
  WorkingLogger logger(Filter::parse("info"), false, Format::Line, pipe.write);
  const auto before = dropped_lines();
  for (int i = 0; i < 3; ++i) logger.log(Level::Info, "t", "nobody reads this");
  // Without a reader each write fails with EPIPE, so the three records add exactly three drops.
  EXPECT_EQ(dropped_lines(), before + 3);
}

TEST(Output, AFullNonBlockingOutputDropsTheLineWithoutWaiting) {
  Pipe pipe;
  ASSERT_GT(pipe.fill(), 0u);
  WorkingLogger logger(Filter::parse("info"), false, Format::Json, pipe.write);
  const auto before = dropped_lines();
  const auto start = std::chrono::steady_clock::now();
  logger.log(Level::Info, "t", "no room");
  // Nothing of the line went out, so nothing was waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(dropped_lines(), before + 1);
  // Once the reader catches up, lines arrive whole again.
  pipe.drain();
  logger.log(Level::Info, "t", "room again");
  EXPECT_NE(pipe.drain().find("\"msg\":\"room again\"}\n"), std::string::npos);
}

TEST(Output, APartlyWrittenLineIsGivenUpAfterABoundedWait) {
  Pipe pipe;
  // Two pages; once full, reading one page makes room for part of a longer line.
  ASSERT_EQ(::fcntl(pipe.write, F_SETPIPE_SZ, 8192), 8192);
  // The 8192 bytes are two chunks of 4096, so the pipe is exactly full.
  ASSERT_EQ(pipe.fill(), 8192u);
  char page[4096];
  ASSERT_EQ(::read(pipe.read, page, sizeof page), 4096);
  const auto before = dropped_lines();
  const auto start = std::chrono::steady_clock::now();
  // The line has 6001 bytes. 4096 of them fit into the freed page and 1905 are left over; as
  // nobody reads, they are given up when the time limit of 100 ms runs out.
  EXPECT_FALSE(write_or_drop(pipe.write, std::string(6000, 'y') + "\n"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(90));  // the rest was waited for a moment
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(dropped_lines(), before + 1);
  const std::string out = pipe.drain();
  // The pipe still holds the second page of x, followed by the 4096 y that fitted. The line feed
  // was in the part that was dropped.
  EXPECT_EQ(out, std::string(4096, 'x') + std::string(4096, 'y'));  // the part that went out
}

}  // namespace
}  // namespace logger
