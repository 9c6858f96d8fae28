/*
 * Checks how the client reads the node's address and its token. Addresses are parsed and then
 * compared through describe, so each case covers both functions. The configuration test separates
 * a file that cannot be read as settings, which gives the default address, from one whose address
 * is unusable, which is an error.
 */
#include "client/address.h"

#include <gtest/gtest.h>

namespace client {
namespace {

TEST(ClientAddress, ReadsTheFormsOfTheNodesBindAddress) {
  struct Case {
    std::string text;
    std::string where;
  };
  const Case cases[] = {
      {"127.0.0.1:9091", "127.0.0.1:9091"},
      {"http://localhost:8080", "localhost:8080"},
      {"http://example.org", "example.org:80"},
      {"tcp://[::1]:9", "[::1]:9"},
      {"http+unix:///run/pin-node/api.sock", "unix:/run/pin-node/api.sock"},
      // A node listening on every interface is reached on the loopback one.
      {"0.0.0.0:9091", "127.0.0.1:9091"},
      {"[::]:9091", "[::1]:9091"},
      {"http://0.0.0.0:1", "127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    auto a = parse_address(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error();
    EXPECT_EQ(describe(*a), c.where) << c.text;
  }
  // https is refused although http with the same host and port form is accepted.
  for (const char* bad : {"https://h:1", "nonsense", "ftp://h"}) EXPECT_FALSE(parse_address(bad));
}

TEST(ClientAddress, ComesFromTheConfigurationsBindAddressOrTheNodesDefault) {
  // Holds the other settings without bind_address, which each case below appends or leaves out.
  const std::string nine =
      "device_id = \"1\"\nowner_id = \"1\"\nprox_endpoint = \"127.0.0.1:9090\"\n"
      "mount_point = \"/m\"\nsupport_cyfs = true\npeople_id = \"p\"\nserver_tls = true\n"
      "timeout = 1\n";
  auto a = address_from_config(nine + "bind_address = \"http+unix:///tmp/n.sock\"\n");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(describe(*a), "unix:/tmp/n.sock");
  // A file the node would replace by its defaults (a key missing) means the default address.
  auto fallback = address_from_config(nine);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(describe(*fallback), "127.0.0.1:9091");
  // The settings parse here, so the default does not step in, and the error names the key at
  // fault.
  auto tls = address_from_config(nine + "bind_address = \"https://h:1\"\n");
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error(), "bind_address: cannot read the address \"https://h:1\"");
}

TEST(ClientAddress, TokenLosesOneFinalNewlineAndIsNeverQuotedInAnError) {
  EXPECT_EQ(token_from_text("pnt_abc\n", "f").value(), "pnt_abc");
  EXPECT_EQ(token_from_text("pnt_abc\r\n", "f").value(), "pnt_abc");
  EXPECT_EQ(token_from_text("pnt_abc", "f").value(), "pnt_abc");
  // One newline is removed at most, so the text ending in two is still refused, as are a space, a
  // second line and an escape character inside the token.
  for (const char* bad :
       {"", "\n", "pnt_secret\n\n", "pnt secret", "pnt_secret\nX-Evil: 1", "pnt\x1b[2Jsecret"}) {
    auto t = token_from_text(bad, "the token file t");
    ASSERT_FALSE(t) << bad;
    EXPECT_TRUE(t.error().starts_with("the token file t holds ")) << t.error();
    // Each refused token that has any visible text contains this word, so finding it would mean
    // the error quotes the token.
    EXPECT_EQ(t.error().find("secret"), std::string::npos) << t.error();
  }
}

}  // namespace
}  // namespace client
