// The client's transport against a tiny raw TCP server: refused and silent peers, keep-alive
// reuse, stale kept-alive connections, the online wait's deadline, concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common/spawn.h"
#include "stack/client.h"
#include "stack/client_test_util.h"
#include "stack/device_file.h"
#include "stack/http_pool.h"
#include "stack/test_raw_server.h"

namespace stack {
namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_util::Action;
using test_util::http_reply;
using test_util::RawServer;
using test_util::SeenRequest;

std::string noc_reply(int count) {
  return http_reply(200, R"({"stat":{"count":)" + std::to_string(count) + R"(,"storage_size":7}})",
                    "Content-Type: application/json\r\n");
}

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

// One timer guards the exchanges of a connection, armed only when needed: whatever deadline the
// connection's previous exchange had, the current one ends by its own deadline and not before,
// and once the exchanges are done nothing is left pending on the io_context.
TEST(ClientTransport, EachExchangeEndsByItsOwnDeadlineOnAKeptAliveConnection) {
  // Per connection: answers at once, then after 600 ms, then never.
  RawServer server([](const SeenRequest& r) {
    if (r.index == 0) return Action::answer(noc_reply(0));
    if (r.index == 1) return Action::answer_after(noc_reply(1), 600ms);
    return Action::silence();
  });
  asio::io_context ioc;
  auto pool = std::make_shared<HttpPool>(ioc.get_executor(),
                                         wire::parse_endpoint(server.endpoint()).value(), 4);
  struct Outcome {
    bool first_ok = false;
    bool second_ok = false;
    std::optional<StackErrorCode> third;
    double second_s = 0;
    double third_s = 0;
  };
  auto exchanges = [&]() -> asio::awaitable<Outcome> {
    Outcome o;
    auto request = wire::noc_stat_request(kDec, std::nullopt, 0);
    // A short deadline first, then a long one: the wait armed for the first must not end the
    // second, which takes longer than the first deadline.
    auto first = co_await pool->exchange(request, Clock::now() + 300ms);
    o.first_ok = first.has_value();
    auto start = Clock::now();
    auto second = co_await pool->exchange(request, Clock::now() + 60s);
    o.second_ok = second.has_value();
    o.second_s = seconds_since(start);
    // A deadline earlier than the wait still pending (60 s) ends the exchange on time.
    start = Clock::now();
    auto third = co_await pool->exchange(request, Clock::now() + 300ms);
    if (!third) o.third = third.error().code();
    o.third_s = seconds_since(start);
    co_return o;
  };
  // On the pool's strand, as the walk of a tree runs: nothing hops between the exchanges, so the
  // wait armed for one is still pending when the next starts.
  const auto ran = run(ioc, common::spawn_and_wait(pool->executor(), exchanges()));
  ASSERT_TRUE(ran.has_value()) << ran.error();
  const Outcome& out = *ran;
  EXPECT_TRUE(out.first_ok);
  EXPECT_TRUE(out.second_ok);
  EXPECT_GE(out.second_s, 0.55);
  EXPECT_EQ(out.third, StackErrorCode::Timeout);
  EXPECT_GE(out.third_s, 0.25);
  EXPECT_LT(out.third_s, 2.0);
  EXPECT_EQ(pool->connections_opened(), 1u);

  // Requests whose deadline is a minute away leave nothing pending once answered: the
  // io_context runs out of work at once.
  RawServer quick([](const SeenRequest& r) { return Action::answer(noc_reply(r.index)); });
  auto client = open_client(ioc.get_executor(), quick.endpoint(), 60s);
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(ioc, client->noc_stat()).has_value());
  EXPECT_LT(seconds_since(start), 5.0);
}

// A publish, which the stack answers only once it has hashed the whole tree, is not bound by
// the request time-out: by default it waits as long as its connection lives, and with a publish
// time-out of its own it ends by that one. Other requests keep the request time-out.
TEST(ClientTransport, APublishHasItsOwnTimeOutByDefaultNone) {
  const std::string file_id = "5r4MYfFdhhaTtqDuFv8DFUq6eCB6f6wsKi8ML4PHfyGj";
  RawServer server([&](const SeenRequest& r) {
    if (r.head.starts_with("POST /trans/file"))
      return Action::answer_after(http_reply(200, R"({"file_id":")" + file_id + R"("})",
                                             "Content-Type: application/json\r\n"),
                                  700ms);
    return Action::silence();
  });
  PublishFileRequest request;
  request.owner = kDec;
  request.local_path = "/data/large";
  struct Case {
    std::chrono::milliseconds publish_timeout;
    std::optional<StackErrorCode> publish_error;
  };
  for (const Case& c :
       {Case{0ms, std::nullopt}, Case{2s, std::nullopt}, Case{300ms, StackErrorCode::Timeout}}) {
    SCOPED_TRACE(c.publish_timeout.count());
    asio::io_context ioc;
    StackClient::Options o;
    o.endpoint = server.endpoint();
    o.request_timeout = 300ms;
    o.publish_timeout = c.publish_timeout;
    auto client = StackClient::open(ioc.get_executor(), kDec, o).value();
    auto published = run(ioc, client->publish_file(request));
    if (c.publish_error) {
      ASSERT_FALSE(published.has_value());
      EXPECT_EQ(published.error().code(), *c.publish_error);
    } else {
      ASSERT_TRUE(published.has_value()) << published.error().to_string();
      EXPECT_EQ(published->to_base58(), file_id);
    }
    // The short request time-out still holds for everything else.
    auto stat = run(ioc, client->noc_stat());
    ASSERT_FALSE(stat.has_value());
    EXPECT_EQ(stat.error().code(), StackErrorCode::Timeout);
  }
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

// ---- operation-environment sessions ----

// A stack that hands out sessions 1, 2, ... and answers commits (or fails them, when asked) and
// aborts; the test reads which sessions were aborted.
class EnvStack {
 public:
  EnvStack()
      : server_([this](const SeenRequest& r) {
          if (r.head.starts_with("POST /root-state/op-env HTTP/1.1"))
            return json_answer(R"({"sid":)" + std::to_string(next_sid_++) + "}");
          if (r.head.starts_with("POST /root-state/op-env/transaction ")) {
            if (fail_commit_)
              return Action::answer(http_reply(500, R"({"code":"11","msg":"no"})",
                                               "Content-Type: application/json\r\n"));
            return json_answer(R"({"root":")" + kDec.to_base58() + R"(","dec_root":")" +
                               kDec.to_base58() + R"(","revision":1})");
          }
          return Action::answer(http_reply(200, ""));
        }) {}

  std::string endpoint() const { return server_.endpoint(); }
  void fail_commits() { fail_commit_ = true; }
  // The session ids of the aborts received, in order.
  std::vector<std::uint64_t> aborted() {
    std::vector<std::uint64_t> sids;
    for (const auto& r : server_.requests()) {
      if (!r.head.starts_with("DELETE /root-state/op-env/transaction ")) continue;
      const std::string name = "\r\ncyfs-op-env-sid: ";
      const auto at = r.head.find(name);
      sids.push_back(at == std::string::npos ? 0 : std::stoull(r.head.substr(at + name.size())));
    }
    return sids;
  }

 private:
  static Action json_answer(std::string body) {
    return Action::answer(http_reply(200, std::move(body), "Content-Type: application/json\r\n"));
  }

  std::atomic<std::uint64_t> next_sid_{1};
  std::atomic<bool> fail_commit_{false};
  RawServer server_;
};

// Runs whatever the io_context has queued (the detached aborts of dropped handles).
void drain(asio::io_context& ioc) {
  ioc.restart();
  ioc.run();
}

TEST(ClientOpEnv, DroppingAnOpenSessionAbortsItWithoutWaiting) {
  EnvStack stack;
  asio::io_context ioc;
  auto client = open_client(ioc.get_executor(), stack.endpoint());
  {
    auto path = run(ioc, client->root_state().create_path_op_env());
    auto single = run(ioc, client->root_state().create_single_op_env());
    ASSERT_TRUE(path && single);
    EXPECT_TRUE(path->is_open());
  }
  // The drops only queued the aborts; the client may go too: the aborts hold it.
  EXPECT_TRUE(stack.aborted().empty());
  std::weak_ptr<StackClient> weak = client;
  client.reset();
  EXPECT_FALSE(weak.expired());
  drain(ioc);
  std::vector<std::uint64_t> sids = stack.aborted();
  std::sort(sids.begin(), sids.end());
  EXPECT_EQ(sids, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(weak.expired()) << "released once the aborts went out";
}

TEST(ClientOpEnv, EndedAndMovedFromHandlesSendNothingMore) {
  EnvStack stack;
  asio::io_context ioc;
  auto client = open_client(ioc.get_executor(), stack.endpoint());
  {
    auto committed = run(ioc, client->root_state().create_path_op_env());  // sid 1
    ASSERT_TRUE(run(ioc, committed->commit()).has_value());
    EXPECT_FALSE(committed->is_open());

    auto aborted = run(ioc, client->root_state().create_path_op_env());  // sid 2
    ASSERT_TRUE(run(ioc, aborted->abort()).has_value());
    auto again = run(ioc, aborted->abort());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code(), StackErrorCode::ErrorState);

    std::optional<SingleOpEnv> taker;
    {
      auto moved = run(ioc, client->root_state().create_single_op_env());  // sid 3
      taker.emplace(std::move(*moved));
      EXPECT_FALSE(moved->is_open());
    }  // the moved-from handle goes first: nothing is sent for it
    EXPECT_TRUE(taker->is_open());
    EXPECT_EQ(taker->sid(), 3u);
    drain(ioc);
    EXPECT_EQ(stack.aborted(), (std::vector<std::uint64_t>{2}));

    // Moving onto a handle that still owns a session aborts that session.
    auto replaced = run(ioc, client->root_state().create_single_op_env());  // sid 4
    *taker = std::move(*replaced);
    drain(ioc);
    EXPECT_EQ(stack.aborted(), (std::vector<std::uint64_t>{2, 3}));
  }
  drain(ioc);
  EXPECT_EQ(stack.aborted(), (std::vector<std::uint64_t>{2, 3, 4}))
      << "sid 1 was committed; 2 was aborted once; 3 and 4 by their last owners";
}

TEST(ClientOpEnv, AFailedCommitLeavesTheSessionToBeAbortedOnDrop) {
  EnvStack stack;
  stack.fail_commits();
  asio::io_context ioc;
  auto client = open_client(ioc.get_executor(), stack.endpoint());
  {
    auto env = run(ioc, client->root_state().create_path_op_env());
    ASSERT_FALSE(run(ioc, env->commit()).has_value());
    EXPECT_TRUE(env->is_open());
  }
  drain(ioc);
  EXPECT_EQ(stack.aborted(), (std::vector<std::uint64_t>{1}));
}

}  // namespace
}  // namespace stack
