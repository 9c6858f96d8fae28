#include "engine/http_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include "engine/test_http_client.h"

namespace engine {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Echoes what it was asked; "/missing" is a 404, "/throw" a handler that fails and
// "/slow-handler" one that takes 600 ms.
class EchoHandler final : public RequestHandler {
 public:
  asio::awaitable<Reply> handle(const Request& r) override {
    if (r.path == "/missing") co_return Reply{404, {}, {}};
    if (r.path == "/throw") throw std::runtime_error("boom");
    if (r.path == "/slow-handler") {
      slow_started.fetch_add(1);
      asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(600));
      co_await wait.async_wait(asio::use_awaitable);
    }
    if (r.path == "/authorization") {
      co_return Reply{200, "text/plain",
                      std::to_string(r.authorization_fields) + " " + std::string(r.authorization)};
    }
    if (r.path == "/tagged") {
      Reply tagged{201, {}, {}};
      tagged.tag = 7;
      co_return tagged;
    }
    co_return Reply{
        200, "text/plain",
        std::string(r.method_text) + " " + std::string(r.path) + " " + std::string(r.query)};
  }

  void answered(int tag, unsigned status,
                std::chrono::steady_clock::duration took) noexcept override {
    std::lock_guard lock(mutex);
    answers.push_back({tag, status, took});
  }

  struct Answer {
    int tag;
    unsigned status;
    std::chrono::steady_clock::duration took;
  };
  std::atomic<int> slow_started{0};
  std::mutex mutex;
  std::vector<Answer> answers;
};

using testing::Client;
using testing::Response;

class HttpServerTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}, std::optional<std::string> unix_path = std::nullopt,
             std::optional<std::uint32_t> socket_mode = std::nullopt) {
    limits.threads = 2;
    server_ = std::make_unique<HttpServer>(runtime_.get_executor(), limits);
    ASSERT_TRUE(server_->listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    if (unix_path) {
      ASSERT_TRUE(server_->listen(UnixPath{*unix_path}, socket_mode));
    }
    port_ = server_->local_port(0);
    served_ = asio::co_spawn(runtime_, server_->serve(handler_), asio::use_future);
    thread_ = std::thread([this] { runtime_.run(); });
  }

  void TearDown() override {
    if (!server_) return;
    server_->stop();
    ASSERT_EQ(served_.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(served_.get());
    thread_.join();
    server_.reset();
  }

  // Waits until `n` slow handlers have started in all.
  void wait_for_slow_handlers(int n) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (handler_->slow_started.load() < n && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(handler_->slow_started.load(), n);
  }

  Client<tcp::socket> connect() {
    tcp::socket s(client_ctx_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return Client<tcp::socket>(std::move(s));
  }

  asio::io_context runtime_;
  asio::io_context client_ctx_;
  std::shared_ptr<EchoHandler> handler_ = std::make_shared<EchoHandler>();
  std::unique_ptr<HttpServer> server_;
  std::future<common::Result<void, IoError>> served_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpServerTest, KeepsConnectionsAliveAndAnswersInOrder) {
  start();
  auto c = connect();
  c.send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  Response r1 = c.read();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "GET /a x=1");
  EXPECT_TRUE(r1.has_header("content-type: text/plain\r\n"));
  EXPECT_TRUE(r1.has_header("date: "));
  EXPECT_FALSE(r1.has_header("connection: close"));

  // Two pipelined requests, one with a body that the server skips.
  c.send(
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "DELETE /c?q HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().body, "POST /b ");
  EXPECT_EQ(c.read().body, "DELETE /c q");

  c.send("GET /missing HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  Response last = c.read();
  EXPECT_EQ(last.status, 404);
  EXPECT_TRUE(last.has_header("content-length: 0\r\n"));
  EXPECT_TRUE(last.has_header("connection: close\r\n"));
  EXPECT_TRUE(c.closed_by_server());
}

// Every reply is reported to the handler once written, with its tag, status and time: the
// handler's own replies and those the server builds for a request it could not read.
TEST_F(HttpServerTest, ReportsEveryAnsweredRequestToTheHandler) {
  start();
  auto c = connect();
  c.send("GET /tagged HTTP/1.1\r\nHost: h\r\n\r\nGET /slow-handler HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().status, 201);
  EXPECT_EQ(c.read().status, 200);
  c.send("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(c.read().status, 400);
  EXPECT_TRUE(c.closed_by_server());
  std::lock_guard lock(handler_->mutex);
  const auto& answers = handler_->answers;
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].tag, 7);
  EXPECT_EQ(answers[0].status, 201u);
  EXPECT_EQ(answers[1].tag, -1);
  EXPECT_EQ(answers[1].status, 200u);
  EXPECT_GE(answers[1].took, std::chrono::milliseconds(600));  // from arrival, not from the read
  EXPECT_EQ(answers[2].tag, -1);
  EXPECT_EQ(answers[2].status, 400u);
}

// The one field a handler reads: the Authorization field, with how many there were.
TEST_F(HttpServerTest, HandsTheAuthorizationFieldToTheHandler) {
  start();
  auto c = connect();
  c.send("GET /authorization HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer abc  \r\n\r\n");
  EXPECT_EQ(c.read().body, "1 Bearer abc");
  c.send("GET /authorization HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().body, "0 ");
  c.send(
      "GET /authorization HTTP/1.1\r\nauthorization: Bearer a\r\nAUTHORIZATION: Bearer "
      "b\r\n\r\n");
  EXPECT_EQ(c.read().body, "2 Bearer b");
}

TEST_F(HttpServerTest, HeadSendsNoBody) {
  start();
  auto c = connect();
  c.send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /y HTTP/1.1\r\nHost: h\r\n\r\n");
  Response head = c.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.has_header("content-length: 8\r\n"));  // "HEAD /x "
  // The next response starts right after the head: nothing of the body was sent.
  EXPECT_EQ(c.read().body, "GET /y ");
}

TEST_F(HttpServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  start();
  auto c = connect();
  c.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Response r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.has_header("connection: keep-alive\r\n"));
  c.send("GET /b HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.read().body, "GET /b ");
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(HttpServerTest, BadRequestsGetAnErrorAndTheConnectionCloses) {
  ServerLimits limits;
  limits.header_limit = 1024;
  limits.body_limit = 100;
  start(limits);
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET /a HTTP/9.9\r\n\r\n", 400},
      {"GET /a HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET /a HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /a HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"POST /a HTTP/1.1\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b'), 413},
      {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n" + std::string(256, 'c'),
       413},
      {"GET /throw HTTP/1.1\r\nHost: h\r\n\r\n", 500},
  };
  for (const auto& c : cases) {
    auto client = connect();
    client.send(c.request);
    Response r = client.read();
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 40);
    EXPECT_EQ(r.body, "");
    if (c.status != 500) {
      EXPECT_TRUE(r.has_header("connection: close\r\n")) << c.request.substr(0, 40);
      EXPECT_TRUE(client.closed_by_server()) << c.request.substr(0, 40);
    }
  }
  // The server still serves.
  auto ok = connect();
  ok.send("GET /fine HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ok.read().status, 200);
}

// A chunked body whose first chunk is the last one, arriving a byte at a time: the parser once
// stopped the whole process (an assertion) when one byte followed "0\r\n" alone.
TEST_F(HttpServerTest, ReadsALastChunkThatArrivesInPieces) {
  start();
  const std::vector<std::vector<std::string>> cases = {
      {"0\r\n", "\r", "\n"}, {"0\r\n", "X", ": y\r\n\r\n"}, {"5\r\nhello\r\n0\r\n", "\r", "\n"}};
  for (const auto& pieces : cases) {
    auto c = connect();
    c.send("POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (const auto& piece : pieces) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // one read per piece
      c.send(piece);
    }
    Response r = c.read();
    EXPECT_EQ(r.status, 200) << pieces[0];
    EXPECT_EQ(r.body, "POST /b ") << pieces[0];
  }
}

// Only a single final "chunked" frames a body besides Content-Length; anything else (a coding
// we do not decode, "chunked" twice, both framings at once) could make us read the body as the
// next request, so it is refused and the connection closed before anything that follows.
TEST_F(HttpServerTest, RefusesTransferCodingsItCannotFrame) {
  ServerLimits limits;
  limits.read_timeout = std::chrono::seconds(2);  // a kept connection ends the test in time
  start(limits);
  const std::string next = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  const std::string bad[] = {
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n" + next,
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + chunked_body +
          next,
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body,
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
      "chunked\r\n\r\n" +
          chunked_body,
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
      "gzip\r\n\r\n" +
          next,
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: x-unknown\r\n\r\n" + next,
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n" + next,
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked;q=1\r\n\r\n" + chunked_body,
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n\r\n" + next,
      // Both framings: a proxy in front may have used the other one.
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: " +
          std::to_string(next.size()) + "\r\n\r\n" + next,
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nTransfer-Encoding: gzip\r\n\r\n" + next,
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n" +
          chunked_body + next,
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n" +
          chunked_body + next,
      // HTTP/1.0 has no transfer codings.
      "POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
          chunked_body + next,
  };
  for (const auto& request : bad) {
    auto c = connect();
    c.send(request);
    Response r = c.read();
    EXPECT_EQ(r.status, 400) << request;
    EXPECT_TRUE(r.has_header("connection: close\r\n")) << request;
    EXPECT_TRUE(c.closed_by_server()) << request;
    EXPECT_EQ(c.read().status, 0) << request;  // nothing answered after the refusal
  }

  // A single "chunked", in any case and with spaces around it, is read and the connection kept.
  for (std::string_view coding : {"chunked", "Chunked", " CHUNKED "}) {
    auto c = connect();
    c.send("POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:" + std::string(coding) + "\r\n\r\n" +
           chunked_body + "GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.read().body, "POST /b ") << coding;
    EXPECT_EQ(c.read().body, "GET /after ") << coding;
  }
}

TEST_F(HttpServerTest, IdleAndSlowClientsAreDroppedWithoutStallingOthers) {
  ServerLimits limits;
  limits.read_timeout = std::chrono::milliseconds(300);
  start(limits);
  auto idle = connect();
  auto slow = connect();
  slow.send("GET /slow HTTP/1.1\r\nHo");  // never finishes its head

  auto other = connect();
  other.send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(other.read().body, "GET /other ");

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(slow.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

// The read deadline does not cut short a handler that takes longer than it; the connection is
// still timed out when it then goes idle.
TEST_F(HttpServerTest, DeadlinesCoverReadsNotHandlers) {
  ServerLimits limits;
  limits.read_timeout = std::chrono::milliseconds(200);
  start(limits);
  auto c = connect();
  Response r = c.request("GET /slow-handler HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /slow-handler ");
  EXPECT_EQ(c.request("GET /again HTTP/1.1\r\nHost: h\r\n\r\n").body, "GET /again ");
  EXPECT_TRUE(c.closed_by_server());
}

std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

// At most `n` connections, and a read timeout short enough that a fault shows without a long
// wait.
ServerLimits capped(std::size_t n) {
  ServerLimits limits;
  limits.max_connections = n;
  limits.read_timeout = std::chrono::seconds(5);
  return limits;
}

// A full server closes the connection that has waited longest for its next request to let a new
// client in; the others keep theirs.
TEST_F(HttpServerTest, WhenFullTheOldestIdleConnectionMakesRoom) {
  start(capped(3));
  std::vector<Client<tcp::socket>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect());
    EXPECT_EQ(clients.back().request(get("/" + std::to_string(i))).status, 200);
    // The server begins to wait for the next request just after its reply went out: give it
    // that moment, so that the clients' order is the order of their waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto fourth = connect();
  EXPECT_EQ(fourth.request(get("/fourth")).body, "GET /fourth ");
  EXPECT_TRUE(clients[0].closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));  // not timed out
  EXPECT_EQ(clients[1].request(get("/1")).status, 200);
  EXPECT_EQ(clients[2].request(get("/2")).status, 200);
  EXPECT_EQ(fourth.request(get("/again")).status, 200);
}

TEST_F(HttpServerTest, IdleConnectionsCannotLockOutANewClient) {
  start(capped(4));
  std::vector<Client<tcp::socket>> hog;
  for (int i = 0; i < 40; ++i) hog.push_back(connect());  // connected, never asking anything
  auto fresh = connect();
  EXPECT_EQ(fresh.request(get("/fresh")).body, "GET /fresh ");
  EXPECT_TRUE(hog.front().closed_by_server());
}

// A connection whose request is being handled is never closed to make room; when every one is
// busy, the new connection is closed at once, and the requests in hand are still answered.
TEST_F(HttpServerTest, RequestsInHandAreNotClosedToMakeRoom) {
  start(capped(2));
  auto busy = connect();
  busy.send(get("/slow-handler"));
  wait_for_slow_handlers(1);
  auto idle = connect();
  EXPECT_EQ(idle.request(get("/idle")).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its wait begins after the reply
  auto fresh = connect();
  EXPECT_EQ(fresh.request(get("/fresh")).status, 200);  // the idle one made room
  EXPECT_TRUE(idle.closed_by_server());

  fresh.send(get("/slow-handler"));
  wait_for_slow_handlers(2);
  auto turned_away = connect();
  EXPECT_EQ(turned_away.read().status, 0);  // closed without an answer
  EXPECT_EQ(busy.read().body, "GET /slow-handler ");
  EXPECT_EQ(fresh.read().body, "GET /slow-handler ");
}

TEST_F(HttpServerTest, DrainAnswersRequestsInHandAndClosesIdleConnectionsAtOnce) {
  start();
  auto busy = connect();
  busy.send(get("/slow-handler"));
  wait_for_slow_handlers(1);
  auto idle = connect();
  EXPECT_EQ(idle.request(get("/idle")).status, 200);

  const auto t0 = std::chrono::steady_clock::now();
  auto drained =
      asio::co_spawn(runtime_, server_->drain(t0 + std::chrono::seconds(5)), asio::use_future);
  EXPECT_TRUE(idle.closed_by_server());
  // At once: well before the slow handler (600 ms) is done.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));

  Response r = busy.read();
  EXPECT_EQ(r.body, "GET /slow-handler ");
  EXPECT_TRUE(r.has_header("connection: close\r\n"));
  EXPECT_TRUE(busy.closed_by_server());
  busy.socket().close();  // ends the server's linger at once
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(drained.get(), 0u);  // nothing was left to close at the deadline
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(served_.wait_for(std::chrono::seconds(1)), std::future_status::ready);

  tcp::socket late(client_ctx_);
  boost::system::error_code ec;
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(HttpServerTest, DrainClosesWhatIsLeftAtTheDeadline) {
  start();
  auto busy = connect();
  busy.send(get("/slow-handler"));
  wait_for_slow_handlers(1);
  auto drained = asio::co_spawn(
      runtime_, server_->drain(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)),
      asio::use_future);
  ASSERT_EQ(drained.wait_for(std::chrono::milliseconds(450)), std::future_status::ready);
  EXPECT_EQ(drained.get(), 1u);
  EXPECT_EQ(busy.read().status, 0);  // closed without its answer
}

TEST_F(HttpServerTest, ServesUnixSocketsWithTheModeAsked) {
  std::string path = ::testing::TempDir() + "engine_http_" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  start({}, path, 0660);
  EXPECT_EQ(server_->descriptions().at(1), "http+unix://" + path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  asio::local::stream_protocol::socket s(client_ctx_);
  s.connect(asio::local::stream_protocol::endpoint(path));
  Client<asio::local::stream_protocol::socket> c(std::move(s));
  c.send("GET /u HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().body, "GET /u ");
  ::unlink(path.c_str());
}

TEST(HttpServerBind, ReportsTheOsError) {
  asio::io_context ctx;
  HttpServer first(ctx.get_executor());
  ASSERT_TRUE(first.listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  HttpServer second(ctx.get_executor());
  auto bound =
      second.listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), first.local_port(0)));
  ASSERT_FALSE(bound);
  EXPECT_TRUE(bound.error().is_os());
  EXPECT_EQ(bound.error().code(), EADDRINUSE);
  EXPECT_EQ(bound.error().kind(), IoErrorKind::AddrInUse);
}

TEST(HttpServerBind, DescribesListeners) {
  EXPECT_EQ(describe(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9091)),
            "http://127.0.0.1:9091");
  EXPECT_EQ(describe(tcp::endpoint(asio::ip::make_address("::1"), 80)), "http://[::1]:80");
  EXPECT_EQ(describe(UnixPath{"/run/x.sock"}), "http+unix:///run/x.sock");
}

}  // namespace
}  // namespace engine
