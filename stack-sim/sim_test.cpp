// The whole sim over real sockets: keep-alive, size limits, dropped connections, counters,
// restart. The protocol's meaning is covered by service_test.cpp.
#include "stack-sim/sim.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "stack-sim/test_support.h"

namespace stack_sim {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::TempDir;

// The application id that RawClient puts in the cyfs-dec-id header of each request. The options
// test also uses it as a well-formed value for --owner.
const std::string kDec = testing::id_of(0xA1).to_base58();

// The head runs from the status line through the blank line that ends the headers. A status of 0
// is never a real HTTP status, so the default value doubles as "no reply came".
struct RawReply {
  unsigned status = 0;
  std::string head;
  std::string body;
};

// A minimal blocking HTTP/1.1 client over one connection.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  // Only writes, so a test can have requests pending on several connections before it reads any
  // answer. Each extra header must bring its own "\r\n", because the text is spliced in directly
  // before Content-Length. An empty body still sends "Content-Length: 0".
  void send(const std::string& method, const std::string& target, const std::string& body = {},
            const std::string& extra_headers = {}) {
    std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: localhost\r\ncyfs-dec-id: " + kDec + "\r\n" +
        extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(socket_, asio::buffer(req));
  }
  // Reads one reply; status 0 when the connection ended instead.
  RawReply receive() {
    RawReply r;
    boost::system::error_code ec;
    // read_until may take in more than it was asked for. head_len counts up to and including the
    // blank line, and whatever follows stays in pending_ as the start of the body.
    const std::size_t head_len =
        asio::read_until(socket_, asio::dynamic_buffer(pending_), "\r\n\r\n", ec);
    if (ec) return r;
    r.head = pending_.substr(0, head_len);
    pending_.erase(0, head_len);
    // "HTTP/1.1 " is nine characters long, so the three status digits start at offset 9.
    r.status = static_cast<unsigned>(std::stoul(r.head.substr(9, 3)));
    std::size_t len = 0;
    // The name is matched with exactly this spelling and is 16 characters long with its colon and
    // space. stoul stops at the "\r" after the digits. Without the header the body counts as
    // empty.
    if (const auto p = r.head.find("Content-Length: "); p != std::string::npos) {
      len = std::stoul(r.head.substr(p + 16));
    }
    if (pending_.size() < len) {
      // Asks only for what is still missing: with 10 of 30 body bytes already in pending_, it
      // reads 20 more. Asking for all 30 would block on a kept-alive connection.
      asio::read(socket_, asio::dynamic_buffer(pending_),
                 asio::transfer_exactly(len - pending_.size()), ec);
      // A connection that ends inside the body also gives status 0, not a partial reply.
      if (ec) return RawReply{};
    }
    r.body = pending_.substr(0, len);
    pending_.erase(0, len);
    return r;
  }
  RawReply request(const std::string& method, const std::string& target,
                   const std::string& body = {}) {
    send(method, target, body);
    return receive();
  }

 private:
  // The socket is built on this context, so the context must be declared first: members are
  // constructed in this order and destroyed in reverse.
  asio::io_context ioc_;
  tcp::socket socket_;
  std::string pending_;  // bytes read past the last reply
};

// Port 0 lets the system pick a free port, which tests then read from port(). Calling this twice
// with one directory gives the same paths, which is how the restart test finds its earlier data.
Options options_for(const TempDir& dir) {
  Options o;
  o.port = 0;
  o.data_dir = dir / "data";
  o.desc_dir = dir / "desc";
  o.port_file = dir / "port";
  o.threads = 2;
  return o;
}

// The port file is read as soon as start() returns, so it must be complete by then.
TEST(Sim, ServesKeepAliveAndCounts) {
  TempDir dir;
  auto sim = Sim::start(options_for(dir));
  ASSERT_TRUE(sim) << sim.error().to_string();
  std::ifstream port_file(dir / "port");
  unsigned port_in_file = 0;
  port_file >> port_in_file;
  EXPECT_EQ(port_in_file, (*sim)->port());
  EXPECT_TRUE(std::filesystem::exists(dir / "desc" / "device.desc"));
  EXPECT_TRUE(std::filesystem::exists(dir / "desc" / "device.sec"));

  RawClient client((*sim)->port());
  for (int i = 0; i < 3; ++i) {
    auto r = client.request("GET", "/util/noc_info");
    ASSERT_EQ(r.status, 200u) << r.head << r.body;
    EXPECT_EQ(r.body, R"({"stat":{"count":0,"storage_size":0}})");
  }
  auto stats = boost::json::parse(client.request("GET", "/sim/stats").body).as_object();
  // The three noc_info requests are counted, while the stats request that reads the counter is
  // not.
  EXPECT_EQ(stats.at("requests").to_number<int>(), 3);
  EXPECT_EQ(stats.at("connections").to_number<int>(), 1) << "one connection, kept alive";
}

TEST(Sim, RefusesOversizedRequestsAndDropsOnRequest) {
  TempDir dir;
  auto sim = Sim::start(options_for(dir));
  ASSERT_TRUE(sim) << sim.error().to_string();
  {
    RawClient client((*sim)->port());
    // The body is empty, so the 20480-byte header value alone has to trigger the refusal.
    client.send("GET", "/util/noc_info", {}, "x-big: " + std::string(20 * 1024, 'a') + "\r\n");
    auto r = client.receive();
    EXPECT_EQ(r.status, 413u) << r.head;
    EXPECT_NE(r.body.find("\"code\":\"10\""), std::string::npos) << r.body;
  }
  {
    RawClient client((*sim)->port());
    // The control path lies outside /util/, so the rule cannot hit the request that sets it.
    auto r = client.request("POST", "/sim/control", R"({"drop":{"path_prefix":"/util/"}})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(client.request("GET", "/util/device").status, 0u) << "closed without a reply";
  }
  // The dropped connection is of no further use, so the check that the rule is spent needs a new
  // one.
  RawClient client((*sim)->port());
  EXPECT_EQ(client.request("GET", "/util/device").status, 200u) << "the rule applied once";
}

// A delayed answer waits on a timer, holding neither a network thread nor the store: requests on
// eight connections are all in flight at once with two network threads. The stats count them
// (not the controls' own requests).
TEST(Sim, DelayedRequestsOverlapAndTheMostInFlightIsCounted) {
  TempDir dir;
  auto sim = Sim::start(options_for(dir));
  ASSERT_TRUE(sim) << sim.error().to_string();
  RawClient control((*sim)->port());
  ASSERT_EQ(control.request("POST", "/sim/control", R"({"delay_ms":300})").status, 200u);

  constexpr int kClients = 8;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>((*sim)->port()));
  // All eight requests go out before any reply is read. Using request() here would finish each one
  // before the next began, and the highest count would be 1. The 300 ms delay has to outlast the
  // sending.
  for (auto& c : clients) c->send("GET", "/util/noc_info");
  for (auto& c : clients) EXPECT_EQ(c->receive().status, 200u);

  auto stats = boost::json::parse(control.request("GET", "/sim/stats").body).as_object();
  EXPECT_EQ(stats.at("max_in_flight").to_number<int>(), kClients);
  EXPECT_EQ(stats.at("requests").to_number<int>(), kClients);
}

TEST(Sim, RestartKeepsStateAndDevice) {
  TempDir dir;
  const auto obj = testing::file_object(3);
  std::string device_before;
  {
    // This scope ends the first Sim before the second one opens the same data directory.
    auto sim = Sim::start(options_for(dir));
    ASSERT_TRUE(sim) << sim.error().to_string();
    RawClient client((*sim)->port());
    // Object bytes are binary and may hold zeros, so the string is built from iterators and not
    // from a C string.
    client.send("PUT", "/non/", std::string(obj.bytes.begin(), obj.bytes.end()),
                "cyfs-non-action: put-object\r\ncyfs-object-id: " + obj.id.to_base58() + "\r\n");
    ASSERT_EQ(client.receive().status, 200u);
    device_before = client.request("GET", "/util/device").body;
  }
  auto sim = Sim::start(options_for(dir));
  ASSERT_TRUE(sim) << sim.error().to_string();
  RawClient client((*sim)->port());
  client.send("GET", "/non/", {},
              "cyfs-non-action: get-object\r\ncyfs-object-id: " + obj.id.to_base58() + "\r\n");
  auto r = client.receive();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, std::string(obj.bytes.begin(), obj.bytes.end()));
  EXPECT_EQ(client.request("GET", "/util/device").body, device_before);
}

// Covers both spellings of an option, "--name value" and "--name=value", and checks that the
// brackets around an IPv6 host are removed.
TEST(SimOptions, ParsesTheCommandLine) {
  bool help = false;
  std::vector<std::string> args{"--listen",    "[::1]:0", "--data=/d", "--owner", kDec,
                                "--port-file", "/p",      "--threads", "3"};
  auto o = parse_args(args, &help);
  ASSERT_TRUE(o) << o.error();
  EXPECT_FALSE(help);
  EXPECT_EQ(o->host, "::1");
  EXPECT_EQ(o->port, 0);
  EXPECT_EQ(o->data_dir, "/d");
  EXPECT_EQ(o->owner->to_base58(), kDec);
  EXPECT_EQ(o->port_file, "/p");
  EXPECT_EQ(o->threads, 3u);

  const auto defaults = parse_args(std::vector<std::string>{}, &help).value();
  EXPECT_EQ(defaults.host, "127.0.0.1");
  EXPECT_EQ(defaults.port, 1318);

  // In order: a host name instead of an address, no port, a port above 65535, a malformed id, an
  // option without its value, and an unknown option.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--listen", "localhost:1318"},
           {"--listen", "127.0.0.1"},
           {"--listen", "127.0.0.1:70000"},
           {"--owner", "not-an-id"},
           {"--data"},
           {"--bogus", "1"},
       }) {
    SCOPED_TRACE(bad.front());
    EXPECT_FALSE(parse_args(bad, &help));
  }
  // Asking for help counts as a successful parse, so a caller has to look at the flag as well as
  // the result.
  ASSERT_TRUE(parse_args(std::vector<std::string>{"--help"}, &help));
  EXPECT_TRUE(help);
}

}  // namespace
}  // namespace stack_sim
