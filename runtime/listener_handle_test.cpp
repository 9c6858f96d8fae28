/*
 * Drives the request operations of ListenerHandle (publish, delete_, ping) and the refusal in
 * create. Each test runs its calls one at a time on its own io_context through testing::run, which
 * hands back the awaited result. The handles that serve requests have the background work off, so
 * a published pin stays in the journal for the assertions to read. Tests that need an answering
 * stack start a SimStack and pass its endpoint; the others point at a port where nothing listens.
 */
#include "runtime/listener_handle.h"

#include <chrono>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>

#include <boost/json/parse.hpp>

#include "runtime/test_support.h"
#include "stack-sim/sim.h"
#include "stack-sim/test_support.h"

namespace runtime {
namespace {

namespace asio = boost::asio;
using Kind = listener_handle::ErrorKind;

// Where nothing listens: the object stack is down.
constexpr const char* kNoStack = "http://127.0.0.1:1";

// With `background` off no pin worker takes pins from the queue, and the io_context can run out of
// work between calls. The empty print sink swallows the line a failed open would otherwise write
// to standard output.
ListenerOptions request_only(std::string endpoint = kNoStack) {
  ListenerOptions options;
  options.background = false;
  options.stack.client.endpoint = std::move(endpoint);
  options.stack.print = [](std::string_view) {};
  return options;
}

// The handle does its stack work on `ctx`, so later calls must be run on that same context. No
// journal is set, so each handle gets its own in memory and two handles in one test share no pins.
std::shared_ptr<ListenerHandle> make_handle(asio::io_context& ctx, bool support_cyfs,
                                            std::int8_t timeout = 0,
                                            std::string endpoint = kNoStack) {
  common::Config config;
  config.support_cyfs = support_cyfs;
  config.timeout = timeout;
  auto handle =
      testing::run(ctx, ListenerHandle::create(config, request_only(std::move(endpoint))));
  EXPECT_TRUE(handle);
  return handle.value();
}

TEST(ListenerHandle, PublishQueuesInCallOrderOnceCommittedAndOnlyOnce) {
  asio::io_context ctx;
  auto handle = make_handle(ctx, true);
  const auto key = common::Pubkey::default_key();
  // The two clock readings bracket the call, so the stored creation time is checked against a
  // range.
  const auto before = std::chrono::system_clock::now();
  Published first = testing::run(ctx, handle->publish("7", "photos", "2024/a b", key));
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(first.outcome, Published::Outcome::queued);
  const common::PacketRes& res = first.res;
  EXPECT_EQ(res.pubkey, common::Pubkey::kDefaultText);
  EXPECT_EQ(res.file, "2024/a b");
  // The reply is made before the pin has run: there is no object id yet, and `cause` carries the
  // queue notice although nothing failed.
  EXPECT_EQ(res.file_id, "");
  EXPECT_FALSE(res.failed);
  EXPECT_EQ(res.cause, "now add pin into async task queue");
  Published second = testing::run(ctx, handle->publish("8", "", "x", key));
  ASSERT_EQ(second.outcome, Published::Outcome::queued);
  EXPECT_NE(second.request_id, first.request_id);
  // The same pin while it is still queued: the same reply and the first request's id.
  Published again = testing::run(ctx, handle->publish("7", "photos", "2024/a b", key));
  EXPECT_EQ(again.outcome, Published::Outcome::duplicate);
  EXPECT_EQ(again.request_id, first.request_id);
  EXPECT_EQ(again.res, first.res);

  // Three calls leave two rows, as the duplicate added none. They come in call order: "7" in
  // front, "8" at the back.
  auto queued = handle->journal().async_unfinished(journal::blocking);
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 2u);
  const journal::QueuedPin& pin = queued->front();
  EXPECT_EQ(pin.request_id.to_string(), first.request_id);
  EXPECT_EQ(pin.pin, (journal::NewPin{"7", "photos", "2024/a b", key.to_string()}));
  EXPECT_EQ(pin.retry_count, 0u);
  // Stamped when the pin was accepted (to the millisecond, the request id's precision).
  EXPECT_GE(pin.created, std::chrono::floor<std::chrono::milliseconds>(before));
  // Cutting to milliseconds can only move the stamp back, so this bound needs no rounding. The
  // lower one does: a pin accepted at 12.3457 s is stamped 12.345, which is below a `before` of
  // 12.3456.
  EXPECT_LE(pin.created, after);
  EXPECT_EQ(queued->back().pin.pin_id, "8");
}

TEST(ListenerHandle, PublishRefusesBeyondMaxQueuedOrWhenTheJournalCannotCommit) {
  asio::io_context ctx;
  // The commit hook reads this flag by reference, so it is declared before the journal and the
  // handle and outlives both. Being atomic, it may also be read from another thread than the
  // test's.
  std::atomic<bool> disk_broken = false;
  journal::Options options;
  // A single unfinished pin fills the queue, so the second publish already meets the limit.
  options.max_queued = 1;
  // An error returned here makes the commit fail, and its text comes back to the caller as
  // Published::error.
  options.before_commit = [&]() -> journal::Result<void> {
    if (disk_broken) return common::unexpected(journal::Error(journal::ErrorCode::storage, "I/O"));
    return {};
  };
  ListenerOptions listener = request_only();
  listener.journal = journal::Journal::open(options).value();
  common::Config config;
  config.support_cyfs = true;
  auto handle = testing::run(ctx, ListenerHandle::create(config, listener)).value();
  const auto key = common::Pubkey::default_key();
  EXPECT_EQ(testing::run(ctx, handle->publish("1", "", "a", key)).outcome,
            Published::Outcome::queued);
  Published full = testing::run(ctx, handle->publish("2", "", "b", key));
  EXPECT_EQ(full.outcome, Published::Outcome::full);
  // A refused pin has no row in the journal, so there is no request id to give.
  EXPECT_TRUE(full.request_id.empty());

  disk_broken = true;
  // Repeats the pin that is still queued, yet expects unavailable and not duplicate: while the
  // journal cannot commit, even a known pin is refused.
  Published refused = testing::run(ctx, handle->publish("1", "", "a", key));
  EXPECT_EQ(refused.outcome, Published::Outcome::unavailable);
  EXPECT_EQ(refused.error, "I/O");
  disk_broken = false;
  // Only the first publish left a row; neither kind of refusal adds one or takes the existing one
  // away.
  EXPECT_EQ(handle->journal().counts().queued, 1u);
}

// Covers the ends of delete_ that need no answering stack. Two handles are used because support is
// fixed by the configuration given to create.
TEST(ListenerHandle, DeleteOutcomes) {
  asio::io_context ctx;
  auto off = make_handle(ctx, false);
  auto on = make_handle(ctx, true);

  // "abc" is no object id either, but the answer is about support: that check decides before the
  // id is looked at.
  auto not_supported = testing::run(ctx, off->delete_("abc"));
  ASSERT_FALSE(not_supported);
  EXPECT_EQ(not_supported.error().to_string(), "CYFS Not Supported");

  // An empty id is an error, unlike the malformed one below. The expected text ends in a space,
  // which is part of the comparison.
  auto empty = testing::run(ctx, on->delete_(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "Invalid Params ");

  // Not an object id: only logged, and the id comes back as success.
  auto bad_id = testing::run(ctx, on->delete_("abc"));
  ASSERT_TRUE(bad_id);
  EXPECT_EQ(*bad_id, "abc");

  // A well-formed id while no object stack can be reached.
  auto unreachable = testing::run(ctx, on->delete_("9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DrTZJPLYLT7gj4"));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), Kind::ConnectCyfs);
  EXPECT_EQ(unreachable.error().to_string(), "Connect Cyfs error 1234");
}

TEST(ListenerHandle, PingWithoutObjectStackSupport) {
  asio::io_context ctx;
  auto handle = make_handle(ctx, false);
  common::PongState state = testing::run(ctx, handle->ping());
  // Missing support counts as a normal state: `pong` stays true, `cyfs` is false and the reason
  // goes into `cause`.
  EXPECT_TRUE(state.pong);
  EXPECT_FALSE(state.cyfs);
  EXPECT_EQ(state.cause, "cyfs not support");
  EXPECT_EQ(state.version, "1.0.1");
  EXPECT_EQ(state.ood_status, common::OODStatus{});
  // The date changes with each run, so only its form is checked: 13 characters, all of them
  // digits.
  EXPECT_EQ(state.date.size(), 13u);
  EXPECT_EQ(state.date.find_first_not_of("0123456789"), std::string::npos);
}

// The stand-in object stack, in process, on a free port.
struct SimStack {
  // Declared before `sim`, so it is destroyed after the simulator that keeps its data in it.
  stack_sim::testing::TempDir dir;
  std::unique_ptr<stack_sim::Sim> sim;

  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow. With port 0 the system picks the port, so endpoint() asks `sim` for the real address.
  SimStack() {
    stack_sim::Options o;
    o.port = 0;
    o.data_dir = dir / "data";
    o.threads = 1;
    auto started = stack_sim::Sim::start(o);
    EXPECT_TRUE(started) << started.error().to_string();
    sim = std::move(started).value();
  }
  std::string endpoint() const { return "http://" + sim->address(); }
  // ASSERT_TRUE leaves only this function: a rejected body marks the test as failed, but the
  // caller carries on.
  void control(std::string_view body) {
    auto applied = sim->service().control().apply(boost::json::parse(body));
    ASSERT_TRUE(applied) << applied.error().to_string();
  }
};

TEST(ListenerHandle, PingReportsTheStackState) {
  SimStack up;
  asio::io_context ctx;
  auto handle = make_handle(ctx, true, 15, up.endpoint());

  common::PongState ok = testing::run(ctx, handle->ping());
  EXPECT_TRUE(ok.pong);
  EXPECT_TRUE(ok.cyfs);
  EXPECT_EQ(ok.cause, "");
  EXPECT_EQ(ok.version, "1.0.1");

  // The stack answers but fails its statistics.
  up.control(R"({"fail":{"path_prefix":"/util/noc_info","code":11,"msg":"disk gone"}})");
  common::PongState failed = testing::run(ctx, handle->ping());
  // The reverse of an absent stack: it was reached, so `cyfs` is true, while the failed query
  // turns `pong` false and leaves `ood_status` at its default.
  EXPECT_FALSE(failed.pong);
  EXPECT_TRUE(failed.cyfs);
  EXPECT_NE(failed.cause.find("disk gone"), std::string::npos) << failed.cause;
  EXPECT_EQ(failed.ood_status, common::OODStatus{});
}

// However long the configured online wait, a probe gives the stack 2 s.
TEST(ListenerHandle, PingGivesAnAbsentStackTwoSeconds) {
  SimStack offline;
  offline.control(R"({"online":false})");
  // Two ways to be absent: nothing listens at the endpoint, or a stack answers but says it is not
  // online. Both must use up the wait and give the same reply.
  for (const std::string& endpoint : {std::string(kNoStack), offline.endpoint()}) {
    asio::io_context ctx;
    auto handle = make_handle(ctx, true, 15, endpoint);
    const auto start = std::chrono::steady_clock::now();
    common::PongState state = testing::run(ctx, handle->ping());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(state.pong) << endpoint;
    EXPECT_FALSE(state.cyfs) << endpoint;
    EXPECT_EQ(state.cause, "cyfs not connected") << endpoint;
    // The bounds leave slack around 2 s for timers and a busy machine, while 4 s is still well
    // below the configured 15.
    EXPECT_GE(took, std::chrono::milliseconds(1900)) << endpoint;
    EXPECT_LT(took, std::chrono::milliseconds(4000)) << endpoint;
  }
}

TEST(ListenerHandle, DeleteOutcomesWithTheStackUp) {
  SimStack up;
  asio::io_context ctx;
  common::Config config;
  config.support_cyfs = true;
  // The path given to put below is relative to this directory: "pics" stands for mount/pics, which
  // holds a.txt.
  config.mount_point = (up.dir / "mount").string();
  up.dir.write("mount/pics/a.txt", "a");
  auto handle = testing::run(ctx, ListenerHandle::create(config, request_only(up.endpoint())));
  ASSERT_TRUE(handle);

  // Record one published directory to have something to remove.
  stack::StackClient::Options client;
  client.endpoint = up.endpoint();
  // The directory is put through a VOODApp directly, since publish would only queue it and no
  // worker runs here to carry it to the stack.
  auto app =
      testing::run(ctx, ood_storage::VOODApp::create(std::make_shared<const common::Config>(config),
                                                     ctx.get_executor(), client));
  ASSERT_TRUE(app) << app.error().to_string();
  auto put = testing::run(ctx, app->put("pics", common::Pubkey::default_key()));
  ASSERT_TRUE(put) << put.error().to_string();
  const std::string pinned = put->file_id;

  struct Case {
    std::string id;
    std::string fault;  // control body applied before the delete
    std::string error;  // display text of the expected failure; empty: success
  };
  const Case cases[] = {
      // The stack fails the removal: the record stays, and the reply must say so.
      {pinned,
       R"({"fail":{"path_prefix":"/root-state/op-env/map","method":"DELETE","code":1,"msg":"no"}})",
       "unkown error no"},
      {pinned, "", ""},
      {pinned, "", ""},                                          // already gone
      {"9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DrTZJPLYLT7gj4", "", ""},  // never pinned
  };
  // The order of the cases matters, as each starts from the state the one before left. The fault
  // must be spent by the first delete, because the second applies no control body and expects
  // success; the third then finds no record and succeeds as well.
  for (const auto& c : cases) {
    if (!c.fault.empty()) up.control(c.fault);
    auto r = testing::run(ctx, handle.value()->delete_(c.id));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, c.id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// `background` keeps its default here. The endpoint is refused before the worker or the reporting
// thread starts, so nothing is left running on the context.
TEST(ListenerHandle, CreateRefusesAReportingEndpointThatIsNoUri) {
  asio::io_context ctx;
  common::Config config;
  config.prox_endpoint = "bad host:9090";
  ListenerOptions options;
  options.stack.client.endpoint = kNoStack;
  auto handle = testing::run(ctx, ListenerHandle::create(config, options));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().kind(), Kind::InvalidUri);
  EXPECT_EQ(handle.error().text(), "bad host:9090");
}

}  // namespace
}  // namespace runtime
