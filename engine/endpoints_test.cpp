/*
 * Runs the pin, delete and ping handlers against real listener handles and compares whole replies,
 * including status, content type, body and header fields. Most tests await the handler directly on
 * the fixture's io_context, while one goes through a listening server to cover the raw request
 * line. The pin tests also look into the journal, to show that refused pins leave nothing there
 * and that accepted ones are stored in decoded form.
 */
#include "engine/endpoints.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/http_node.h"
#include "engine/test_http_client.h"
#include "runtime/test_support.h"

namespace engine {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using runtime::testing::run;

// The exact body for the object "photos/2024" when the query names no pubkey, so the key shown is
// the one filled in by default.
constexpr std::string_view kAccepted =
    R"({"pubkey":"QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn","file":"photos/2024",)"
    R"("file_id":"","failed":false,"cause":"now add pin into async task queue"})";

// Creates listener handles and runs handler coroutines to completion on one shared io_context, so
// each helper call returns a finished reply.
class EndpointsTest : public ::testing::Test {
 protected:
  // Each call opens its own journal, so two handles in one test don't see each other's pins. Tests
  // pass journal options to limit the queue or to make commits fail.
  std::shared_ptr<runtime::ListenerHandle> handle(bool support_cyfs,
                                                  journal::Options journal_options = {}) {
    common::Config config;
    config.support_cyfs = support_cyfs;
    config.timeout = 0;
    configs_.push_back(config);
    // No pin worker or reporting thread, and a stack endpoint where nothing listens.
    runtime::ListenerOptions options;
    options.background = false;
    options.stack.client.endpoint = "http://127.0.0.1:1";
    // Drops what the stack would print, to keep the test output readable.
    options.stack.print = [](std::string_view) {};
    options.journal = journal::Journal::open(std::move(journal_options)).value();
    return run(ctx_, runtime::ListenerHandle::create(config, options)).value();
  }
  Reply pin(runtime::ListenerHandle& h, std::string_view object, std::string_view query) {
    // The config comes from the handle itself, so the support flag given to handle() also decides
    // what the endpoint does.
    return run(ctx_, pin_endpoint(h, h.config(), object, query));
  }
  Reply del(runtime::ListenerHandle& h, std::string_view query) {
    return run(ctx_, delete_endpoint(h, query));
  }

  asio::io_context ctx_;
  std::vector<common::Config> configs_;
};

// Several rows break two rules at once, and the expected reply shows which check wins. With
// support off, an empty query still asks for an id, but ".." gets the not-supported text, because
// the path is judged only after the support check.
TEST_F(EndpointsTest, PinChecksInOrder) {
  auto on = handle(true);
  auto off = handle(false);
  struct Case {
    runtime::ListenerHandle* listener;
    std::string_view object;
    std::string_view query;
    unsigned status;
    std::string_view content_type;
    std::string_view body;
  };
  // A well-formed CIDv1 text and, below, a key of 60 characters: both are refused like the plainly
  // wrong "nope".
  const std::string_view v1 = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";
  const std::string long_key(60, 'Q');
  const std::string v1_query = "id=1&pubkey=" + std::string(v1);
  const std::string long_query = "id=1&pubkey=" + long_key;
  const Case cases[] = {
      {on.get(), "a", "id=1&id=2", 400, "", ""},
      {on.get(), "a", "new_w=x&id=1", 400, "", ""},
      {off.get(), "a", "", 400, kContentTypeJson, kNeedIdText},
      {on.get(), "a", "id=", 400, kContentTypeJson, kNeedIdText},
      {off.get(), "a", "id=1", 200, kContentTypeJson, kNotSupportText},
      {off.get(), "..", "id=1", 200, kContentTypeJson, kNotSupportText},
      {on.get(), "a", "id=1&pubkey=nope", 400, "", ""},
      {on.get(), "a", v1_query, 400, "", ""},
      {on.get(), "a", long_query, 400, "", ""},
      {on.get(), "..", "id=1&pubkey=nope", 400, "", ""},  // the identifier is checked first
      {on.get(), "a/../../etc", "id=1", 400, kContentTypeJson, kUnsafePathText},
      {on.get(), "%2e%2e/x", "id=1", 400, kContentTypeJson, kUnsafePathText},
      {on.get(), "x%00y", "id=1", 400, kContentTypeJson, kUnsafePathText},
      {on.get(), "a", "id=1&bucket=..", 400, kContentTypeJson, kUnsafePathText},
      {on.get(), "a", "id=1&bucket=x/../..", 400, kContentTypeJson, kUnsafePathText},
      // Neither the decoded nor the raw path is UTF-8: no reply or task could carry it.
      {on.get(), "a\xff", "id=1", 400, kContentTypeJson, kNotUtf8PathText},
      {on.get(), "a%FF\xC3", "id=1", 400, kContentTypeJson, kNotUtf8PathText},
      {on.get(), "a\xff", "id=1&pubkey=nope", 400, "", ""},  // the identifier is checked first
      {off.get(), "a\xff", "id=1", 200, kContentTypeJson, kNotSupportText},
  };
  for (const auto& c : cases) {
    Reply r = pin(*c.listener, c.object, c.query);
    EXPECT_EQ(r.status, c.status) << c.object << "?" << c.query;
    EXPECT_EQ(r.content_type, c.content_type) << c.object << "?" << c.query;
    EXPECT_EQ(r.body, c.body) << c.object << "?" << c.query;
    // None of these replies may carry a location or retry-after field, since no request was
    // recorded and the queue isn't full.
    EXPECT_TRUE(r.fields.empty()) << c.object << "?" << c.query;
  }
  // A default-constructed Counts has every count at its initial value, so equality means that none
  // of the cases left a trace.
  EXPECT_EQ(on->journal().counts(), journal::Counts{});  // nothing refused was queued
  EXPECT_EQ(off->journal().counts(), journal::Counts{});
}

TEST_F(EndpointsTest, PinQueuesTheDecodedPath) {
  auto on = handle(true);
  Reply r = pin(*on, "photos/2024", "id=7");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, kContentTypeJson);
  EXPECT_EQ(r.body, kAccepted);

  // The bucket comes from the query, where "+" means a space, while the object comes from the path
  // and needs "%20" for one.
  Reply spaced = pin(*on, "a%20b", "id=1&bucket=my+bucket");
  EXPECT_NE(spaced.body.find(R"("file":"a b")"), std::string::npos) << spaced.body;
  // The byte 0xFF isn't UTF-8, so the object keeps its raw text, with the escape still in it.
  Reply raw = pin(*on, "a%FF", "id=1");
  EXPECT_NE(raw.body.find(R"("file":"a%FF")"), std::string::npos) << raw.body;

  auto queued = on->journal().async_unfinished(journal::blocking).value();
  // The size must be asserted before the entries are indexed; they are expected in the order in
  // which the pins were accepted.
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0].pin.pin_id, "7");
  EXPECT_EQ(queued[0].pin.object, "photos/2024");
  EXPECT_EQ(queued[0].pin.bucket, "");
  EXPECT_EQ(queued[1].pin.object, "a b");
  EXPECT_EQ(queued[1].pin.bucket, "my bucket");
  // Each reply names its request.
  ASSERT_EQ(r.fields.size(), 1u);
  EXPECT_EQ(r.fields[0].name, "location");
  // The id in the header must be the journal's own, or a client following the location would ask
  // for a request that doesn't exist.
  EXPECT_EQ(r.fields[0].value, "/pins/" + queued[0].request_id.to_string());

  // The same pin again while it is queued: the same reply, the same request.
  Reply again = pin(*on, "photos/2024", "id=7");
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(again.body, kAccepted);
  ASSERT_EQ(again.fields.size(), 1u);
  EXPECT_EQ(again.fields[0].value, r.fields[0].value);
  // Four pins were sent, but the repeated one joined the first, so the count stays at three.
  EXPECT_EQ(on->journal().counts().queued, 3u);
}

TEST_F(EndpointsTest, PinIsRefusedWithServiceUnavailableWhenFullOrNotRecorded) {
  // Declared before the handle, so it outlives the journal whose hook refers to it. Being atomic,
  // it may be read by another thread than the one that sets it.
  std::atomic<bool> disk_broken = false;
  journal::Options options;
  // One place is enough: the first pin fills the queue and the second is refused.
  options.max_queued = 1;
  // Runs before a commit and can fail it on demand, which stands in for a storage error without
  // touching a real disk.
  options.before_commit = [&]() -> journal::Result<void> {
    if (disk_broken) return common::unexpected(journal::Error(journal::ErrorCode::storage, "I/O"));
    return {};
  };
  auto on = handle(true, std::move(options));
  // If this pin weren't accepted, the queue would still have room and the refusals below would
  // prove nothing.
  ASSERT_EQ(pin(*on, "a", "id=1").status, 200u);

  Reply full = pin(*on, "b", "id=2");
  EXPECT_EQ(full.status, 503u);
  EXPECT_EQ(full.content_type, kContentTypeText);
  EXPECT_EQ(full.body, kQueueFullText);
  ASSERT_EQ(full.fields.size(), 1u);
  EXPECT_EQ(full.fields[0].name, "retry-after");
  EXPECT_EQ(full.fields[0].value, "5");
  // A pin already queued is still answered as such: it takes no new place.
  EXPECT_EQ(pin(*on, "a", "id=1").status, 200u);

  disk_broken = true;
  // The same pin that just got a 200 as a duplicate now gets a 503: a failing commit takes
  // precedence even for a pin that is already queued.
  Reply unrecorded = pin(*on, "a", "id=1");
  EXPECT_EQ(unrecorded.status, 503u);
  EXPECT_EQ(unrecorded.content_type, kContentTypeText);
  EXPECT_EQ(unrecorded.body, kCannotRecordText);
  // Unlike the full queue, a storage failure gives the client no time to come back.
  EXPECT_TRUE(unrecorded.fields.empty());
}

// Through the real server: the request line carries the raw bytes to the endpoint as sent.
TEST_F(EndpointsTest, NonUtf8PathOverTheWire) {
  auto on = handle(true);
  HttpNode node = run(ctx_, HttpNode::create(HttpNodeConf("-"), on, on->config()));
  // The server has its own io_context, driven by the thread below, apart from the fixture's one
  // that run() uses.
  asio::io_context runtime;
  ServerLimits limits;
  limits.threads = 1;
  HttpServer server(runtime.get_executor(), limits);
  // Port 0 lets the system choose a free port, which local_port(0) reports to the client further
  // down.
  ASSERT_TRUE(server.listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  // The future makes the end of serve() visible to the test thread, which waits for it after
  // stopping the server.
  auto served = asio::co_spawn(runtime, server.serve(make_node_handler(node)), asio::use_future);
  std::thread thread([&runtime] { runtime.run(); });

  asio::io_context client_ctx;
  tcp::socket socket(client_ctx);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.local_port(0)));
  testing::Client<tcp::socket> c(std::move(socket));
  // Neither the two raw bytes nor their decoded form is UTF-8, so there is no text to fall back
  // on.
  testing::Response refused = c.request("POST /pin/a\xff\xfe?id=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, kNotUtf8PathText);
  // Sent on the same connection, which the refusal left open. Decoding "%FF" would spoil the valid
  // "\xC3\xA9" before it, so the whole parameter stays raw.
  testing::Response raw = c.request("POST /pin/caf\xC3\xA9%FF?id=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(raw.status, 200);
  EXPECT_NE(raw.body.find("\"file\":\"caf\xC3\xA9%FF\""), std::string::npos) << raw.body;

  // Stop first, then wait, then join: the thread's run() returns only when the server has no work
  // left, and it must end before the server and its io_context are destroyed.
  server.stop();
  EXPECT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  thread.join();
}

TEST_F(EndpointsTest, DeleteReplies) {
  auto on = handle(true);
  auto off = handle(false);
  struct Case {
    runtime::ListenerHandle* listener;
    std::string_view query;
    unsigned status;
    std::string_view body;
  };
  const Case cases[] = {
      {on.get(), "new_w=-1&file_id=abc", 400, ""},
      {off.get(), "", 200, kNothingTodoText},
      {on.get(), "file_id=", 200, kNothingTodoText},
      {off.get(), "file_id=abc", 200,
       R"([{"cause":"CYFS Not Supported","pub_key":"abc","key":"","failed":true}])"},
      {on.get(), "file_id=abc", 200, R"([{"cause":"","pub_key":"abc","key":"","failed":false}])"},
      {on.get(), "file_id=9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DrTZJPLYLT7gj4", 200,
       R"([{"cause":"Connect Cyfs error 1234",)"
       R"("pub_key":"9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DrTZJPLYLT7gj4","key":"","failed":true}])"},
      {off.get(), "file_id=%22q%22", 200,
       R"([{"cause":"CYFS Not Supported","pub_key":"\"q\"","key":"","failed":true}])"},
  };
  for (const auto& c : cases) {
    Reply r = del(*c.listener, c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    // The bare 400 has no content type, as it has no body.
    EXPECT_EQ(r.content_type, c.status == 200 ? kContentTypeJson : "") << c.query;
  }
}

TEST_F(EndpointsTest, PingReply) {
  auto off = handle(false);
  Reply r = run(ctx_, ping_endpoint(*off));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, kContentTypeApplicationJson);
  const std::string prefix =
      R"({"ood_status":{"count":0,"storage_size":0},"pong":true,"cause":"cyfs not support",)"
      R"("cyfs":false,"version":"1.0.1","date":")";
  // The date changes with each run, so the fixed part is compared exactly and the rest only by its
  // length and ending.
  ASSERT_EQ(r.body.substr(0, prefix.size()), prefix);
  EXPECT_EQ(r.body.size(), prefix.size() + 13 + 2);  // 13 digits, then "}
  EXPECT_EQ(r.body.substr(r.body.size() - 2), "\"}");
}

}  // namespace
}  // namespace engine
