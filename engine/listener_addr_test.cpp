/*
 * Pins down both readers of listen addresses with tables of input and expected result. The
 * host:port reader is checked for what it takes and what it leaves alone, the URL reader for its
 * results and, separately, for the exact wording of its errors. Each table is walked by one loop
 * that prints the input on failure.
 */
#include "engine/listener_addr.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

// The port cases sit on both sides of the limit: 65535 is taken, 65536 is not, and 0 is allowed.
// "host:+80" shows that a sign is no digit.
TEST(ListenerAddr, RecognisesSocketAddressForms) {
  struct Case {
    std::string_view text;
    std::optional<HostPort> expected;
  };
  const Case cases[] = {
      {"127.0.0.1:9091", HostPort{"127.0.0.1", 9091}},
      {"localhost:0", HostPort{"localhost", 0}},
      {"[::1]:8080", HostPort{"::1", 8080}},
      {"my-host.example:65535", HostPort{"my-host.example", 65535}},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {":9091", std::nullopt},
      {"::1:9091", std::nullopt},  // IPv6 needs brackets
      {"http://127.0.0.1:9091", std::nullopt},
      {"host:+80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(socket_addr_form(c.text), c.expected) << c.text;
}

// Covers the default port, a scheme in capitals, an ignored URL path, and three spellings of a
// socket path: empty host, encoded host, and "." as host.
TEST(ListenerAddr, ParsesListenerUrls) {
  struct Case {
    std::string_view text;
    ListenerAddr expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9091", HostPort{"127.0.0.1", 9091}},
      {"http://127.0.0.1", HostPort{"127.0.0.1", 80}},
      {"tcp://localhost:1", HostPort{"localhost", 1}},
      {"HTTP://[::1]:8080/ignored", HostPort{"::1", 8080}},
      {"http+unix:///tmp/node.sock", UnixPath{"/tmp/node.sock"}},
      {"http+unix://%2Ftmp%2Fnode.sock", UnixPath{"/tmp/node.sock"}},
      {"http+unix://./rel.sock", UnixPath{"./rel.sock"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_listener_url(c.text);
    // Has to be an ASSERT, since the next line dereferences the result; the first failure
    // therefore ends the whole table.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ListenerAddr, RefusesWithExactTexts) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  const Case cases[] = {
      {"https://127.0.0.1:9091", "parsing TLS listeners not supported yet"},
      {"tls://127.0.0.1:1", "parsing TLS listeners not supported yet"},
      {"ssl://x:1", "parsing TLS listeners not supported yet"},
      {"ftp://127.0.0.1:21", "unrecognized url scheme"},
      {"localhost:9091x", "unrecognized url scheme"},  // reads as scheme "localhost"
      {"not a listener", "unable to parse listener from `not a listener`"},
      {"", "unable to parse listener from ``"},
      {"127.0.0.1:99999", "unable to parse listener from `127.0.0.1:99999`"},
      {"http://127.0.0.1:99999", "unable to parse listener from `http://127.0.0.1:99999`"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_listener_url(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
    EXPECT_FALSE(parsed.error().is_os());
  }
}

}  // namespace
}  // namespace engine
