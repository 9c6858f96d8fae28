// The client's transport against a tiny raw TCP server: refused and silent peers, keep-alive
// reuse, stale kept-alive connections, the online wait's deadline, concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "stack/client.h"
#include "stack/client_test_util.h"
#include "stack/device_file.h"
#include "stack/http_pool.h"

namespace stack {
namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One HTTP/1.1 request as the server saw it.
struct SeenRequest {
  std::string head;  // request line and headers, up to the blank line
  std::string body;
  int conn = 0;   // which connection (0, 1, ...)
  int index = 0;  // position on that connection
};

// What the server does with a request.
struct Action {
  std::string reply;         // raw bytes written back
  bool close_after = false;  // close the connection after writing
  bool hang = false;         // never answer

  static Action answer(std::string reply) { return Action{std::move(reply), false, false}; }
  static Action answer_and_close(std::string reply) {
    return Action{std::move(reply), true, false};
  }
  static Action silence() { return Action{"", false, true}; }
};

std::string http_reply(unsigned status, std::string body, std::string extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" +
         body;
}

std::string noc_reply(int count) {
  return http_reply(200, R"({"stat":{"count":)" + std::to_string(count) + R"(,"storage_size":7}})",
                    "Content-Type: application/json\r\n");
}

// A raw HTTP/1.1 server on an ephemeral port, run by a thread of its own.
class RawServer {
 public:
  using Handler = std::function<Action(const SeenRequest&)>;

  explicit RawServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(ioc_, tcp::endpoint(tcp::v4(), 0)) {
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~RawServer() {
    ioc_.stop();
    thread_.join();
  }

  std::string endpoint() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int connections() const { return connections_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(ioc_, session(std::move(sock), connections_++), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket sock, int conn) {
    std::string buf;
    for (int index = 0;; ++index) {
      auto [ec, n] =
          co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
      if (ec) co_return;
      SeenRequest req{buf.substr(0, n), "", conn, index};
      buf.erase(0, n);
      std::size_t len = content_length(req.head);
      if (buf.size() < len) {
        auto [ec2, m] = co_await asio::async_read(sock, asio::dynamic_buffer(buf),
                                                  asio::transfer_exactly(len - buf.size()), kTuple);
        if (ec2) co_return;
      }
      req.body = buf.substr(0, len);
      buf.erase(0, len);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      Action a = handler_(req);
      if (a.hang) {
        // Keep the socket open until the client gives up.
        std::string sink;
        co_await asio::async_read(sock, asio::dynamic_buffer(sink), kTuple);
        co_return;
      }
      co_await asio::async_write(sock, asio::buffer(a.reply), kTuple);
      if (a.close_after) co_return;
    }
  }

  static std::size_t content_length(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto pos = lower.find("\r\ncontent-length:");
    if (pos == std::string::npos) return 0;
    return std::stoul(lower.substr(pos + 17));
  }

  Handler handler_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::atomic<int> connections_{0};
};

// A port with nothing listening on it.
std::string refused_endpoint() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(tcp::v4(), 0));
  auto port = a.local_endpoint().port();
  a.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

const ObjId kDec = [] {
  std::array<std::uint8_t, 32> b{};
  b.fill(9);
  return ObjId(b);
}();

std::shared_ptr<StackClient> open_client(asio::any_io_executor ex, std::string endpoint,
                                         std::chrono::milliseconds request_timeout = 5s,
                                         std::chrono::milliseconds pause = 5s) {
  StackClient::Options o;
  o.endpoint = std::move(endpoint);
  o.request_timeout = request_timeout;
  o.not_online_pause = pause;
  auto c = StackClient::open(std::move(ex), kDec, o);
  EXPECT_TRUE(c.has_value());
  return c.value();
}

using stack::test_util::run;

template <class T>
double seconds_since(T start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(ClientTransport, RefusedConnectionIsConnectFailedAtOnce) {
  asio::io_context ioc;
  auto client = open_client(ioc.get_executor(), refused_endpoint());
  auto start = Clock::now();
  auto r = run(ioc, client->noc_stat());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), StackErrorCode::ConnectFailed);
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(client->connections_opened(), 0u);
}

TEST(ClientTransport, SilentServerIsTimeout) {
  RawServer server([](const SeenRequest&) { return Action::silence(); });
  asio::io_context ioc;
  auto client = open_client(ioc.get_executor(), server.endpoint(), 300ms);
  auto start = Clock::now();
  auto r = run(ioc, client->noc_stat());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), StackErrorCode::Timeout);
  EXPECT_GE(seconds_since(start), 0.25);
  EXPECT_LT(seconds_since(start), 2.0);
}

TEST(ClientTransport, KeptAliveConnectionIsReused) {
  RawServer server([](const SeenRequest& r) { return Action::answer(noc_reply(r.index)); });
  asio::io_context ioc;
  auto client = open_client(ioc.get_executor(), server.endpoint());
  for (int i = 0; i < 20; ++i) {
    auto r = run(ioc, client->noc_stat());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->count, std::uint64_t(i));
    EXPECT_EQ(r->storage_size, 7u);
  }
  EXPECT_EQ(client->connections_opened(), 1u);
  EXPECT_EQ(client->requests_sent(), 20u);
  EXPECT_EQ(server.connections(), 1);
}

TEST(ClientTransport, RequestOnTheWireHasHostThenHeadersInOrder) {
  RawServer server([](const SeenRequest&) {
    return Action::answer(http_reply(200, R"({"sid":5})", "Content-Type: application/json\r\n"));
  });
  asio::io_context ioc;
  auto client = open_client(ioc.get_executor(), server.endpoint());
  auto env = run(ioc, client->root_state().create_path_op_env());
  ASSERT_TRUE(env.has_value()) << env.error().to_string();
  EXPECT_EQ(env->sid(), 5u);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& head = seen[0].head;
  EXPECT_EQ(head.rfind("POST /root-state/op-env HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << head;
  std::size_t last = 0;
  for (std::string name :
       {"cyfs-dec-id: " + kDec.to_base58(), std::string("cyfs-flags: 0"),
        std::string("cyfs-root-state-aciton: create-op-env"),
        std::string("Content-Type: application/json"), std::string("Content-Length: ")}) {
    auto pos = head.find("\r\n" + name);
    ASSERT_NE(pos, std::string::npos) << name << " in " << head;
    EXPECT_GT(pos, last) << name;
    last = pos;
  }
  EXPECT_EQ(seen[0].body.rfind(R"({"common":{"dec_id":")", 0), 0u) << seen[0].body;
}

TEST(ClientTransport, ConnectionClosedWhileIdleIsReplacedTransparently) {
  // The server answers one request per connection but claims keep-alive, as a peer whose idle
  // time-out fires between two requests.
  RawServer server(
      [](const SeenRequest& r) { return Action::answer_and_close(noc_reply(r.conn)); });
  asio::io_context ioc;
  auto client = open_client(ioc.get_executor(), server.endpoint());
  for (int i = 0; i < 3; ++i) {
    auto r = run(ioc, client->noc_stat());
    ASSERT_TRUE(r.has_value()) << i << " " << r.error().to_string();
    EXPECT_EQ(r->count, std::uint64_t(i));
  }
  EXPECT_EQ(client->connections_opened(), 3u);
  // Requests 2 and 3 were each written twice: once on the dead connection, once on a new one.
  EXPECT_EQ(client->requests_sent(), 5u);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(ClientTransport, NoResendOnceTheReplyHasStarted) {
  // Second request on the connection: a partial reply, then the connection closes.
  RawServer server([](const SeenRequest& r) {
    if (r.index == 0) return Action::answer(noc_reply(0));
    return Action::answer_and_close("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"st");
  });
  asio::io_context ioc;
  auto client = open_client(ioc.get_executor(), server.endpoint());
  ASSERT_TRUE(run(ioc, client->noc_stat()).has_value());
  auto r = run(ioc, client->noc_stat());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), StackErrorCode::ConnectFailed);
  EXPECT_EQ(client->requests_sent(), 2u);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ClientTransport, ConnectionCloseReplyIsNotReused) {
  RawServer server([](const SeenRequest&) {
    return Action::answer_and_close(
        http_reply(200, R"({"stat":{"count":1,"storage_size":2}})", "Connection: close\r\n"));
  });
  asio::io_context ioc;
  auto client = open_client(ioc.get_executor(), server.endpoint());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(ioc, client->noc_stat()).has_value());
  EXPECT_EQ(client->connections_opened(), 2u);
  EXPECT_EQ(client->requests_sent(), 2u);  // nothing was written on a closed connection
}

TEST(ClientTransport, ErrorReplyAndOversizedReply) {
  RawServer server([](const SeenRequest& r) {
    if (r.conn == 0 && r.index == 0)
      return Action::answer(
          http_reply(404, R"({"code":"4","msg":"gone"})", "Content-Type: application/json\r\n"));
    return Action::answer_and_close("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
  });
  asio::io_context ioc;
  auto client = open_client(ioc.get_executor(), server.endpoint());
  auto r = run(ioc, client->get_object(kDec, std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StackError(StackErrorCode::NotFound, "gone"));

  auto ep = wire::parse_endpoint(server.endpoint()).value();
  auto pool = std::make_shared<HttpPool>(ioc.get_executor(), ep, 4, 1000);
  auto big = run(ioc, pool->exchange(wire::device_request(kDec), Clock::now() + 5s));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code(), StackErrorCode::OutOfLimit);
}

TEST(ClientTransport, HeaderValueWithLineBreakIsRefusedBeforeSending) {
  RawServer server([](const SeenRequest&) { return Action::answer(noc_reply(1)); });
  asio::io_context ioc;
  auto client = open_client(ioc.get_executor(), server.endpoint());
  NonCommon common;
  common.source = "x\r\nX-Injected: 1";
  auto r = run(ioc, client->get_object(kDec, std::nullopt, common));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), StackErrorCode::InvalidParam);
  EXPECT_EQ(client->requests_sent(), 0u);
  EXPECT_TRUE(server.requests().empty());
}

TEST(ClientTransport, GarbageReplyIsInvalidData) {
  RawServer server(
      [](const SeenRequest&) { return Action::answer_and_close("SMTP ready\r\n\r\n"); });
  asio::io_context ioc;
  auto client = open_client(ioc.get_executor(), server.endpoint());
  auto r = run(ioc, client->noc_stat());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), StackErrorCode::InvalidData);
}

TEST(ClientTransport, ManyCoroutinesOnManyThreadsShareThePool) {
  RawServer server([](const SeenRequest&) { return Action::answer(noc_reply(1)); });
  asio::thread_pool threads(4);
  auto client = open_client(threads.get_executor(), server.endpoint());
  constexpr int kTasks = 16, kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(
        threads,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i)
            if ((co_await client->noc_stat()).has_value()) ++ok;
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(ok.load(), kTasks * kEach);
  EXPECT_EQ(client->requests_sent(), std::uint64_t(kTasks * kEach));
  // Never more connections than requests in flight at once.
  EXPECT_LE(client->connections_opened(), std::uint64_t(kTasks));
  threads.join();
}

// ---- online wait ----

std::string device_reply(const DeviceObject& device) {
  auto bytes = device.to_vec().value();
  return http_reply(200, std::string(bytes.begin(), bytes.end()),
                    "Content-Type: application/octet-stream\r\n");
}

// A 2 s wait ends after about 2 s, whether it is in the 5 s pause after a refused connection or
// in a request that the stack never answers (request time-out 60 s).
TEST(ClientOnlineWait, DeadlineCutsThePauseAndARequestInFlight) {
  RawServer silent([](const SeenRequest&) { return Action::silence(); });
  for (std::string endpoint : {refused_endpoint(), silent.endpoint()}) {
    SCOPED_TRACE(endpoint);
    asio::io_context ioc;
    auto client = open_client(ioc.get_executor(), endpoint, 60s, 5s);
    auto start = Clock::now();
    auto r = run(ioc, client->wait_online(2s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), StackErrorCode::Timeout);
    EXPECT_GE(seconds_since(start), 1.9);
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_FALSE(client->local_device().has_value());
  }
}

TEST(ClientOnlineWait, RetriesAfterTimeoutAndConnectFailedCodesThenLearnsTheDevice) {
  ObjId owner = kDec;
  auto device = new_device_identity(owner, "ood", 13300000000000000u).device;
  // 503 and 504 map to ConnectFailed and Timeout: the stack is up but not ready yet.
  RawServer server([&](const SeenRequest& r) {
    if (r.conn == 0 && r.index == 0) return Action::answer(http_reply(503, ""));
    if (r.conn == 0 && r.index == 1)
      return Action::answer(http_reply(500, R"({"code":"3","msg":"not yet"})"));
    return Action::answer(device_reply(device));
  });
  asio::io_context ioc;
  auto client = open_client(ioc.get_executor(), server.endpoint(), 5s, 100ms);
  auto start = Clock::now();
  auto r = run(ioc, client->wait_online(10s));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_GE(seconds_since(start), 0.18);  // two pauses
  EXPECT_EQ(server.requests().size(), 3u);
  for (const auto& seen : server.requests())
    EXPECT_EQ(seen.head.rfind("GET /util/device HTTP/1.1\r\n", 0), 0u);
  auto local = client->local_device();
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->device_id, device.object_id().value());
  EXPECT_EQ(local->owner, owner);
}

TEST(ClientOnlineWait, OtherFailuresEndTheWait) {
  struct {
    std::string reply;
    StackErrorCode code;
  } cases[] = {
      {http_reply(403, R"({"code":"12","msg":"no"})"), StackErrorCode::PermissionDenied},
      {http_reply(200, "not a device"), StackErrorCode::InvalidData},
  };
  for (const auto& c : cases) {
    RawServer server([&](const SeenRequest&) { return Action::answer(c.reply); });
    asio::io_context ioc;
    auto client = open_client(ioc.get_executor(), server.endpoint(), 5s, 5s);
    auto start = Clock::now();
    auto r = run(ioc, client->wait_online(10s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(client->local_device().has_value());
  }
}

TEST(ClientOnlineWait, ZeroTimeoutStillAsksOnce) {
  auto device = new_device_identity(kDec, "ood", 13300000000000000u).device;
  RawServer server([&](const SeenRequest&) { return Action::answer(device_reply(device)); });
  asio::io_context ioc;
  auto client = open_client(ioc.get_executor(), server.endpoint());
  auto r = run(ioc, client->wait_online(0s));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(server.requests().size(), 1u);

  auto down = open_client(ioc.get_executor(), refused_endpoint());
  auto start = Clock::now();
  auto d = run(ioc, down->wait_online(0s));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().code(), StackErrorCode::Timeout);
  EXPECT_LT(seconds_since(start), 1.0);
}

}  // namespace
}  // namespace stack
