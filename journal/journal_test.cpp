#include "journal/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "journal/report_codec.h"
#include "journal/store.h"
#include "journal/test_support.h"
#include "sqlite/sqlite_db.h"

namespace journal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CommitGate;
using testing::damage_pages;
using testing::FakeClock;
using testing::file_bytes;
using testing::TempDir;
using Kind = Accepted::Kind;

NewPin pin(int n, const std::string& pin_id = "") {
  return NewPin{pin_id.empty() ? "id-" + std::to_string(n) : pin_id, "bucket",
                "photos/" + std::to_string(n), "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn"};
}

common::CyfsPinInfo report_for(const NewPin& p, int leaves = 2) {
  common::CyfsPinInfo info{p.pin_id, p.pubkey, "file-" + p.object, {}};
  for (int i = 0; i < leaves; ++i)
    info.leafs.push_back({p.object + "/leaf" + std::to_string(i), "leaf-id-" + std::to_string(i)});
  return info;
}

// Counts by state, in declaration order.
Counts counts(std::uint64_t queued, std::uint64_t pinning = 0, std::uint64_t pinned = 0,
              std::uint64_t failed = 0, std::uint64_t reports_pending = 0) {
  Counts c;
  c.queued = queued;
  c.pinning = pinning;
  c.pinned = pinned;
  c.failed = failed;
  c.reports_pending = reports_pending;
  return c;
}

// Counts with `n` removed pins, to add to counts().
Counts removed(std::uint64_t n) {
  Counts c;
  c.removed = n;
  return c;
}
Counts operator+(Counts a, const Counts& b) {
  a.queued += b.queued;
  a.pinning += b.pinning;
  a.pinned += b.pinned;
  a.failed += b.failed;
  a.removed += b.removed;
  a.reports_pending += b.reports_pending;
  return a;
}

PinFilter where(std::vector<PinState> states, std::optional<std::string> pin_id = std::nullopt,
                std::optional<Time> before = std::nullopt, std::size_t limit = 10) {
  PinFilter f;
  f.states = std::move(states);
  f.pin_id = std::move(pin_id);
  f.before = before;
  f.limit = limit;
  return f;
}

// An io_context served by a thread of its own for as long as the object lives.
class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

class JournalTest : public ::testing::Test {
 protected:
  Options options() {
    Options o;
    o.state_dir = dir_.path();
    o.clock = clock_.clock();
    o.before_commit = gate_.hook();
    o.prune_interval = 1h;  // tests prune with prune_now unless they say otherwise
    return o;
  }

  std::unique_ptr<Journal> open(Options o, OpenReport* report = nullptr) {
    auto j = Journal::open(std::move(o), report);
    EXPECT_TRUE(j) << j.error().message;
    return j ? std::move(j).value() : nullptr;
  }
  std::unique_ptr<Journal> open() { return open(options()); }

  RequestId accept(Journal& j, const NewPin& p) {
    auto a = j.async_accept(p, blocking);
    EXPECT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->kind, Kind::queued);
    clock_.advance(1ms);
    return a->request_id;
  }

  QueuedPin take(Journal& j) {
    auto t = j.async_take_next(Journal::Wait::no, blocking);
    EXPECT_TRUE(t && t->has_value());
    return t && t->has_value() ? **t : QueuedPin{};
  }

  std::vector<RequestId> queue_order(Journal& j) {
    auto pins = j.async_unfinished(blocking);
    EXPECT_TRUE(pins);
    std::vector<RequestId> out;
    for (const auto& p : *pins) out.push_back(p.request_id);
    return out;
  }

  PinRecord record(Journal& j, const RequestId& id) {
    auto r = j.async_get(id, blocking);
    EXPECT_TRUE(r && r->has_value());
    return r && r->has_value() ? **r : PinRecord{};
  }

  TempDir dir_{"test"};
  FakeClock clock_;
  CommitGate gate_;
};

TEST_F(JournalTest, AcceptedPinsSurviveAReopenWithTheirFields) {
  std::vector<RequestId> ids;
  const Time start = clock_.now();
  {
    auto j = open();
    for (int i = 0; i < 3; ++i) ids.push_back(accept(*j, pin(i)));
    EXPECT_EQ(j->counts(), counts(3));
  }
  auto j = open();
  EXPECT_EQ(j->counts(), counts(3));
  EXPECT_EQ(queue_order(*j), ids);
  for (int i = 0; i < 3; ++i) {
    const PinRecord r = record(*j, ids[static_cast<std::size_t>(i)]);
    EXPECT_EQ(r.pin, pin(i));
    EXPECT_EQ(r.state, PinState::queued);
    EXPECT_EQ(r.created, start + std::chrono::milliseconds(i));
    EXPECT_EQ(r.updated, r.created);
    EXPECT_EQ(r.runs, 0u);
    EXPECT_EQ(r.retry_count, 0u);
    EXPECT_EQ(r.report, ReportState::none);
    EXPECT_EQ(r.error, "");
  }
  // Ids sort by creation.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST_F(JournalTest, RestartOrderIsTheQueueOrderAndARunningPinCountsItsRun) {
  RequestId a, b, c, d;
  {
    auto j = open();
    a = accept(*j, pin(1));
    b = accept(*j, pin(2));
    c = accept(*j, pin(3));
    d = accept(*j, pin(4));
    EXPECT_EQ(take(*j).request_id, a);
    ASSERT_TRUE(j->async_requeue(a, "stack unreachable", blocking));  // to the back
    EXPECT_EQ(queue_order(*j), (std::vector{b, c, d, a}));
    const QueuedPin running = take(*j);
    EXPECT_EQ(running.request_id, b);
    EXPECT_EQ(running.runs, 1u);
    // The node dies with b running: the journal is closed without releasing it.
  }
  OpenReport report;
  auto j = open(options(), &report);
  EXPECT_EQ(report.requeued, 1u);
  EXPECT_EQ(report.failed, 0u);
  // b keeps its place at the front; its run counts as a failed one.
  EXPECT_EQ(queue_order(*j), (std::vector{b, c, d, a}));
  const PinRecord rb = record(*j, b);
  EXPECT_EQ(rb.state, PinState::queued);
  EXPECT_EQ(rb.runs, 1u);
  EXPECT_EQ(rb.retry_count, 1u);
  EXPECT_EQ(rb.error, kInterruptedText);
  const PinRecord ra = record(*j, a);
  EXPECT_EQ(ra.retry_count, 1u);
  EXPECT_EQ(ra.error, "stack unreachable");
  const QueuedPin again = take(*j);
  EXPECT_EQ(again.request_id, b);
  EXPECT_EQ(again.runs, 2u);
  EXPECT_EQ(again.retry_count, 1u);
  EXPECT_EQ(j->counts(), counts(3, 1));
}

TEST_F(JournalTest, InterruptedLastRunFailsAndAGracefulReleaseDoesNotCount) {
  Options o = options();
  o.max_requeues = 2;
  RequestId last_chance, released;
  {
    auto j = open(o);
    last_chance = accept(*j, pin(1));
    released = accept(*j, pin(2));
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(j->async_mark_pinning(last_chance, blocking));
      ASSERT_TRUE(j->async_requeue(last_chance, "boom", blocking));
    }
    EXPECT_EQ(take(*j).request_id, released);
    ASSERT_TRUE(j->async_release(released, blocking));  // a graceful stop: the run does not count
    EXPECT_EQ(queue_order(*j), (std::vector{released, last_chance}));
    ASSERT_TRUE(j->async_mark_pinning(last_chance, blocking));  // its third and last run
    EXPECT_EQ(record(*j, last_chance).runs, 3u);
  }
  OpenReport report;
  auto j = open(o, &report);
  EXPECT_EQ(report.requeued, 0u);
  EXPECT_EQ(report.failed, 1u);
  const PinRecord r = record(*j, last_chance);
  EXPECT_EQ(r.state, PinState::failed);
  EXPECT_EQ(r.error, kInterruptedText);
  EXPECT_EQ(r.runs, 3u);
  EXPECT_EQ(queue_order(*j), std::vector{released});
  EXPECT_EQ(j->counts(), counts(1, 0, 0, 1));
}

// Between two attempts a pin stays pinning and shows when its next attempt is due and the error
// of the attempt that failed. A node that dies then had no attempt of it running: the pin goes
// back to its place uncounted, as after a graceful stop, while a pin whose attempt was running
// counts that run.
TEST_F(JournalTest, APinWaitingForItsNextAttemptIsPutBackUncountedAfterACrash) {
  RequestId waiting, running, behind;
  const Time due = clock_.now() + 750ms;
  {
    auto j = open();
    waiting = accept(*j, pin(1));
    running = accept(*j, pin(2));
    behind = accept(*j, pin(3));
    EXPECT_EQ(take(*j).request_id, waiting);
    ASSERT_TRUE(j->async_set_next_attempt(waiting, due, "unkown error busy", blocking));
    PinRecord r = record(*j, waiting);
    EXPECT_EQ(r.state, PinState::pinning);
    EXPECT_EQ(r.next_attempt, due);
    EXPECT_EQ(r.error, "unkown error busy");
    EXPECT_EQ(r.runs, 1u);
    // Its next attempt runs: nothing is due any more, the error stays.
    ASSERT_TRUE(j->async_set_next_attempt(waiting, std::nullopt, std::nullopt, blocking));
    r = record(*j, waiting);
    EXPECT_EQ(r.next_attempt, std::nullopt);
    EXPECT_EQ(r.error, "unkown error busy");
    ASSERT_TRUE(j->async_set_next_attempt(waiting, due, "unkown error still busy", blocking));
    EXPECT_EQ(take(*j).request_id, running);
    // Only a pinning pin waits for an attempt.
    auto queued = j->async_set_next_attempt(behind, due, "x", blocking);
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().code, ErrorCode::invalid_state);
    // The node dies.
  }
  OpenReport report;
  auto j = open(options(), &report);
  EXPECT_EQ(report.requeued, 1u);
  EXPECT_EQ(report.failed, 0u);
  EXPECT_EQ(queue_order(*j), (std::vector{waiting, running, behind}));
  const PinRecord w = record(*j, waiting);
  EXPECT_EQ(w.state, PinState::queued);
  EXPECT_EQ(w.runs, 0u);
  EXPECT_EQ(w.retry_count, 0u);
  EXPECT_EQ(w.next_attempt, std::nullopt);
  EXPECT_EQ(w.error, "unkown error still busy");
  const PinRecord r = record(*j, running);
  EXPECT_EQ(r.runs, 1u);
  EXPECT_EQ(r.retry_count, 1u);
  EXPECT_EQ(r.error, kInterruptedText);
  // Every change of state ends a wait: a requeue, a release, pinned, failed.
  EXPECT_EQ(take(*j).request_id, waiting);
  ASSERT_TRUE(j->async_set_next_attempt(waiting, due, "e", blocking));
  ASSERT_TRUE(j->async_requeue(waiting, "e", blocking));
  EXPECT_EQ(record(*j, waiting).next_attempt, std::nullopt);
  EXPECT_EQ(take(*j).request_id, running);
  ASSERT_TRUE(j->async_set_next_attempt(running, due, "e", blocking));
  ASSERT_TRUE(j->async_release(running, blocking));
  EXPECT_EQ(record(*j, running).next_attempt, std::nullopt);
}

// A journal written before pins could wait for their next attempt opens with every pin and
// report as it was, and is the current schema from then on.
TEST_F(JournalTest, AJournalOfTheFirstSchemaIsMigrated) {
  std::filesystem::create_directories(dir_.path());
  {
    auto db = sqlite::Db::open(dir_.path() / "journal.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db.value()->exec(R"sql(
CREATE TABLE pins(
  request_id BLOB PRIMARY KEY, pin_id TEXT NOT NULL, bucket TEXT NOT NULL,
  object TEXT NOT NULL, pubkey TEXT NOT NULL, created INTEGER NOT NULL,
  updated INTEGER NOT NULL, state INTEGER NOT NULL, runs INTEGER NOT NULL,
  retries INTEGER NOT NULL, error TEXT NOT NULL, file_id TEXT NOT NULL,
  leafs INTEGER NOT NULL, report INTEGER NOT NULL, seq INTEGER
) WITHOUT ROWID;
CREATE INDEX pins_queue ON pins(state, seq) WHERE seq IS NOT NULL;
CREATE INDEX pins_state ON pins(state, request_id);
CREATE INDEX pins_pin_id ON pins(pin_id, request_id);
CREATE INDEX pins_finished ON pins(updated) WHERE seq IS NULL;
CREATE TABLE outbox(id INTEGER PRIMARY KEY AUTOINCREMENT, request_id BLOB NOT NULL,
                    payload BLOB NOT NULL);
INSERT INTO pins VALUES(x'0190a6f18f4c7b2e9a1d3c5e7f9b1d2a', 'p1', '', 'a', 'QmKey',
                        1700000000000, 1700000000000, 1, 2, 1, 'old', '', 0, 0, 1);
INSERT INTO pins VALUES(x'0190a6f18f4c7b2e9a1d3c5e7f9b1d2b', 'p2', '', 'b', 'QmKey',
                        1700000000001, 1700000000005, 2, 1, 0, '', 'fid', 3, 1, NULL);
INSERT INTO outbox(request_id, payload) VALUES(x'0190a6f18f4c7b2e9a1d3c5e7f9b1d2b', x'00');
PRAGMA user_version = 1;
)sql"));
  }
  OpenReport report;
  {
    auto j = open(options(), &report);
    ASSERT_NE(j, nullptr);
    // The pin that was running counts its run, as always.
    EXPECT_EQ(report.requeued, 1u);
    EXPECT_EQ(j->counts(), counts(1, 0, 1, 0, 1));
    const QueuedPin again = take(*j);
    EXPECT_EQ(again.pin.pin_id, "p1");
    EXPECT_EQ(again.runs, 3u);
    EXPECT_EQ(again.retry_count, 2u);
    PinFilter pinned = where({PinState::pinned});
    const PinPage page = j->async_list(pinned, blocking).value();
    ASSERT_EQ(page.results.size(), 1u);
    EXPECT_EQ(page.results[0].file_id, "fid");
    EXPECT_EQ(page.results[0].leafs, 3u);
    EXPECT_EQ(page.results[0].report, ReportState::pending);
    EXPECT_EQ(page.results[0].next_attempt, std::nullopt);
    ASSERT_TRUE(j->async_set_next_attempt(again.request_id, clock_.now() + 1s, "e", blocking));
  }
  auto db = sqlite::Db::open(dir_.path() / "journal.db");
  auto version = db.value()->prepare("PRAGMA user_version");
  ASSERT_TRUE(version && version->step().value());
  EXPECT_EQ(version->column_int(0), 3);
}

// A journal written before pins were rechecked opens with every pin as it was, never checked,
// and its pinned pins can be checked, lost and removed from then on.
TEST_F(JournalTest, AJournalOfTheSecondSchemaIsMigrated) {
  std::filesystem::create_directories(dir_.path());
  {
    auto db = sqlite::Db::open(dir_.path() / "journal.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db.value()->exec(R"sql(
CREATE TABLE pins(
  request_id BLOB PRIMARY KEY, pin_id TEXT NOT NULL, bucket TEXT NOT NULL,
  object TEXT NOT NULL, pubkey TEXT NOT NULL, created INTEGER NOT NULL,
  updated INTEGER NOT NULL, state INTEGER NOT NULL, runs INTEGER NOT NULL,
  retries INTEGER NOT NULL, error TEXT NOT NULL, file_id TEXT NOT NULL,
  leafs INTEGER NOT NULL, report INTEGER NOT NULL, seq INTEGER, next_attempt INTEGER
) WITHOUT ROWID;
CREATE INDEX pins_queue ON pins(state, seq) WHERE seq IS NOT NULL;
CREATE INDEX pins_state ON pins(state, request_id);
CREATE INDEX pins_pin_id ON pins(pin_id, request_id);
CREATE INDEX pins_finished ON pins(updated) WHERE seq IS NULL;
CREATE TABLE outbox(id INTEGER PRIMARY KEY AUTOINCREMENT, request_id BLOB NOT NULL,
                    payload BLOB NOT NULL);
INSERT INTO pins VALUES(x'0190a6f18f4c7b2e9a1d3c5e7f9b1d2a', 'p1', '', 'a', 'QmKey',
                        1700000000000, 1700000000000, 0, 1, 1, 'old', '', 0, 0, 1, NULL);
INSERT INTO pins VALUES(x'0190a6f18f4c7b2e9a1d3c5e7f9b1d2b', 'p2', '', 'b', 'QmKey',
                        1700000000001, 1700000000005, 2, 1, 0, '', 'fid', 3, 2, NULL, NULL);
PRAGMA user_version = 2;
PRAGMA application_id = 1349086794;
)sql"));
  }
  clock_.advance(1s);
  auto j = open();
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->counts(), counts(1, 0, 1, 0, 0));
  const RequestId pinned = RequestId::parse("0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2b").value();
  PinRecord before = record(*j, pinned);
  EXPECT_EQ(before.state, PinState::pinned);
  EXPECT_EQ(before.checked, std::nullopt);
  EXPECT_EQ(before.file_id, "fid");
  // Pinned long ago, never checked: due.
  auto due = j->async_due_for_check(clock_.now(), std::nullopt, 10, blocking);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].file_id, "fid");
  ASSERT_TRUE(j->async_record_check(pinned, CheckOutcome::ok, "", blocking).value());
  EXPECT_EQ(record(*j, pinned).checked, clock_.now());
  EXPECT_EQ(j->async_mark_removed("fid", blocking).value(), 1u);
  EXPECT_EQ(record(*j, pinned).state, PinState::removed);
  j.reset();
  {
    auto db = sqlite::Db::open(dir_.path() / "journal.db");
    auto version = db.value()->prepare("PRAGMA user_version");
    ASSERT_TRUE(version && version->step().value());
    EXPECT_EQ(version->column_int(0), 3);
  }
  EXPECT_EQ(open()->counts().removed, 1u);
}

// Checked pins wait a whole interval for the next check; a lost one is queued again at the
// back, a new run with its error, and pinned again like any pin; a removed one is never due
// again, nor brought back by a late check.
TEST_F(JournalTest, RechecksAndRemovalsFollowTheirRules) {
  auto j = open();
  std::vector<RequestId> ids;
  for (int n = 1; n <= 3; ++n) {
    const RequestId id = accept(*j, pin(n));
    const QueuedPin taken = take(*j);
    ASSERT_EQ(taken.request_id, id);
    ASSERT_TRUE(j->async_mark_pinned(id, report_for(taken.pin), blocking));
    ids.push_back(id);
    clock_.advance(1s);
  }
  const RequestId queued = accept(*j, pin(9));
  const auto due_before = [&](Time t) {
    std::vector<RequestId> out;
    const auto due = j->async_due_for_check(t, std::nullopt, 10, blocking);
    for (const auto& p : due.value()) out.push_back(p.request_id);
    return out;
  };
  // Longest unchecked first; the queued pin is not pinned.
  EXPECT_EQ(due_before(clock_.now()), ids);
  // A pass goes on after the last pin of its batch, in batches of the given size.
  const auto first = j->async_due_for_check(clock_.now(), std::nullopt, 1, blocking).value();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].request_id, ids[0]);
  EXPECT_EQ(first[0].since, record(*j, ids[0]).updated);
  const auto rest = j->async_due_for_check(clock_.now(), first[0], 10, blocking).value();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].request_id, ids[1]);
  EXPECT_TRUE(j->async_due_for_check(clock_.now(), rest[1], 10, blocking)->empty());
  EXPECT_EQ(due_before(record(*j, ids[1]).updated), std::vector<RequestId>{ids[0]});

  ASSERT_TRUE(j->async_record_check(ids[0], CheckOutcome::ok, "", blocking).value());
  EXPECT_EQ(due_before(clock_.now()), (std::vector<RequestId>{ids[1], ids[2]}));

  const std::string lost = "lost from the stack: the record /vood/file-photos/2 is gone";
  ASSERT_TRUE(j->async_record_check(ids[1], CheckOutcome::lost, lost, blocking).value());
  PinRecord again = record(*j, ids[1]);
  EXPECT_EQ(again.state, PinState::queued);
  EXPECT_EQ(again.error, lost);
  EXPECT_EQ(again.runs, 0u);
  EXPECT_EQ(again.checked, std::nullopt);
  EXPECT_EQ(j->counts(), counts(2, 0, 2, 0, 3));
  // Behind the pin queued before it; the same request again finds it queued.
  EXPECT_EQ(queue_order(*j), (std::vector<RequestId>{queued, ids[1]}));
  auto same = j->async_accept(pin(2), blocking);
  EXPECT_EQ(same->kind, Kind::duplicate);
  EXPECT_EQ(same->request_id, ids[1]);
  // A second check of a pin no longer pinned changes nothing.
  EXPECT_FALSE(j->async_record_check(ids[1], CheckOutcome::lost, lost, blocking).value());

  // A delete removes the pinned pins of its record, and a queued one a check found lost (it
  // would bring the record back); nothing else.
  EXPECT_EQ(j->async_mark_removed("file-photos/2", blocking).value(), 1u);
  EXPECT_EQ(record(*j, ids[1]).state, PinState::removed);
  EXPECT_EQ(queue_order(*j), std::vector<RequestId>{queued});
  EXPECT_EQ(j->async_mark_removed("file-photos/3", blocking).value(), 1u);
  EXPECT_EQ(j->async_mark_removed("file-photos/3", blocking).value(), 0u);
  EXPECT_EQ(j->async_mark_removed("", blocking).value(), 0u);
  EXPECT_EQ(j->counts(), counts(1, 0, 1, 0, 3) + removed(2));
  EXPECT_FALSE(j->async_record_check(ids[2], CheckOutcome::ok, "", blocking).value());
  EXPECT_FALSE(j->async_record_check(ids[2], CheckOutcome::lost, lost, blocking).value());
  clock_.advance(24h);
  EXPECT_EQ(due_before(clock_.now()), std::vector<RequestId>{ids[0]});
  PinFilter removed_only = where({PinState::removed});
  EXPECT_EQ(j->async_list(removed_only, blocking)->count, 2u);
}

// Named request ids only, newest first, unknown ones left out; the other filters still apply.
TEST_F(JournalTest, StatusOfManyPinsAtOnce) {
  auto j = open();
  const RequestId a = accept(*j, pin(1, "x"));
  const RequestId b = accept(*j, pin(2, "y"));
  const RequestId c = accept(*j, pin(3, "x"));
  const RequestId unknown = RequestId::parse("0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a").value();
  const auto ids_of = [&](PinFilter f) {
    std::vector<RequestId> out;
    const PinPage page = j->async_list(std::move(f), blocking).value();
    for (const auto& r : page.results) out.push_back(r.request_id);
    EXPECT_GE(page.count, out.size());
    return out;
  };
  PinFilter f = where({});
  f.request_ids = {a, unknown, c, b, a};
  EXPECT_EQ(ids_of(f), (std::vector<RequestId>{c, b, a}));
  f.pin_id = "x";
  EXPECT_EQ(ids_of(f), (std::vector<RequestId>{c, a}));
  f.limit = 1;
  EXPECT_EQ(ids_of(f), std::vector<RequestId>{c});
  EXPECT_EQ(j->async_list(f, blocking)->count, 2u);
  f = where({PinState::pinned});
  f.request_ids = {a, b};
  EXPECT_TRUE(ids_of(f).empty());
}

TEST_F(JournalTest, SamePinWhileUnfinishedIsNotQueuedTwice) {
  auto j = open();
  const NewPin p = pin(1);
  const RequestId id = accept(*j, p);
  auto again = j->async_accept(p, blocking);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, Kind::duplicate);
  EXPECT_EQ(again->request_id, id);

  // Any field that differs makes another pin.
  NewPin other_id = p, other_bucket = p, other_object = p, other_key = p;
  other_id.pin_id += "x";
  other_bucket.bucket += "x";
  other_object.object += "x";
  other_key.pubkey = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";
  for (const NewPin& q : {other_id, other_bucket, other_object, other_key}) accept(*j, q);
  EXPECT_EQ(j->counts().queued, 5u);

  // Still a duplicate after a restart (the index is rebuilt).
  j.reset();
  j = open();
  EXPECT_EQ(j->async_accept(p, blocking)->kind, Kind::duplicate);

  // Once it runs, it may have read the files before they changed: the same pin is queued anew,
  // and that one is the duplicate from then on, also once the first is back in the queue.
  EXPECT_EQ(take(*j).request_id, id);
  const RequestId while_running = accept(*j, p);
  EXPECT_NE(while_running, id);
  EXPECT_EQ(j->async_accept(p, blocking)->request_id, while_running);
  ASSERT_TRUE(j->async_requeue(id, "busy", blocking));
  EXPECT_EQ(j->async_accept(p, blocking)->kind, Kind::duplicate);

  // Finished pins are history: the same pin is a new request.
  ASSERT_TRUE(j->async_mark_failed(while_running, "gone", blocking));
  ASSERT_TRUE(j->async_mark_pinned(j->async_mark_pinning(id, blocking)->request_id, report_for(p),
                                   blocking));
  const RequestId second = accept(*j, p);
  EXPECT_NE(second, id);
  ASSERT_TRUE(j->async_mark_failed(second, "gone", blocking));
  EXPECT_EQ(j->async_accept(p, blocking)->kind, Kind::queued);

  // Two equal pins within one batch: the second sees the first.
  gate_.close();
  const int held = gate_.arrived();
  IoThread io;
  std::promise<Result<Accepted>> first, dup;
  auto f1 = first.get_future(), f2 = dup.get_future();
  j->async_accept(pin(99), asio::bind_executor(io.io(), [](Result<Accepted>) {}));
  ASSERT_TRUE(gate_.wait_arrived(held + 1));
  j->async_accept(pin(7), asio::bind_executor(
                              io.io(), [&](Result<Accepted> r) { first.set_value(std::move(r)); }));
  j->async_accept(pin(7), asio::bind_executor(
                              io.io(), [&](Result<Accepted> r) { dup.set_value(std::move(r)); }));
  gate_.open();
  auto r1 = f1.get(), r2 = f2.get();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->kind, Kind::queued);
  EXPECT_EQ(r2->kind, Kind::duplicate);
  EXPECT_EQ(r2->request_id, r1->request_id);
}

TEST_F(JournalTest, MaxQueuedRefusesOnlyNewPins) {
  Options o = options();
  o.max_queued = 3;
  auto j = open(o);
  std::vector<RequestId> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(accept(*j, pin(i)));
  auto full = j->async_accept(pin(3), blocking);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind, Kind::full);
  EXPECT_EQ(full->request_id, RequestId());
  // A duplicate costs nothing and is still answered.
  EXPECT_EQ(j->async_accept(pin(1), blocking)->kind, Kind::duplicate);
  // A running pin still counts.
  const QueuedPin running = take(*j);
  EXPECT_EQ(j->async_accept(pin(3), blocking)->kind, Kind::full);
  ASSERT_TRUE(j->async_mark_pinned(running.request_id, report_for(running.pin), blocking));
  EXPECT_EQ(j->async_accept(pin(3), blocking)->kind, Kind::queued);
  EXPECT_EQ(j->async_accept(pin(4), blocking)->kind, Kind::full);
  EXPECT_EQ(j->counts(), counts(3, 0, 1, 0, 1));
}

TEST_F(JournalTest, GroupCommitAppliesWhatArrivedDuringACommitInOneTransaction) {
  auto j = open();
  IoThread io;
  std::atomic<int> delivered{0};
  std::promise<void> all;
  constexpr int kOps = 21;
  auto on_done = [&](Result<Accepted> r) {
    EXPECT_TRUE(r && r->kind == Kind::queued);
    if (++delivered == kOps) all.set_value();
  };
  const Stats before = j->stats();
  gate_.close();
  const int held = gate_.arrived();
  j->async_accept(pin(0), asio::bind_executor(io.io(), on_done));
  ASSERT_TRUE(gate_.wait_arrived(held + 1));
  for (int i = 1; i < kOps; ++i) j->async_accept(pin(i), asio::bind_executor(io.io(), on_done));
  EXPECT_EQ(delivered, 0);  // nothing is acknowledged before its commit
  gate_.open();
  all.get_future().get();
  const Stats after = j->stats();
  EXPECT_EQ(after.transactions - before.transactions, 2u);
  EXPECT_EQ(after.operations - before.operations, std::uint64_t(kOps));
  EXPECT_EQ(j->counts().queued, std::uint64_t(kOps));
}

TEST_F(JournalTest, ConcurrentSubmittersShareCommits) {
  Options o = options();
  // A disk that takes a moment per commit, as real ones do.
  o.before_commit = [] {
    std::this_thread::sleep_for(200us);
    return Result<void>();
  };
  auto j = open(o);
  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<RequestId> ids;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto a = j->async_accept(pin(t * kEach + i), blocking);
        ASSERT_TRUE(a && a->kind == Kind::queued);
        std::lock_guard lk(mu);
        ids.insert(a->request_id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), std::size_t(kThreads * kEach));
  const Stats s = j->stats();
  EXPECT_EQ(s.operations, std::uint64_t(kThreads * kEach));
  EXPECT_LT(s.transactions, s.operations / 2) << "batches of " << s.operations / s.transactions;
  j.reset();
  EXPECT_EQ(open()->counts().queued, std::uint64_t(kThreads * kEach));
}

TEST_F(JournalTest, AcknowledgedAfterTheCommitOnTheCallersExecutor) {
  auto j = open();
  asio::io_context io;
  std::atomic<bool> resumed{false};
  bool on_caller = false, visible_to_another_connection = false;
  RequestId id;
  auto flow = [&]() -> asio::awaitable<void> {
    const NewPin p = pin(1);
    Result<Accepted> a = co_await j->async_accept(p, asio::use_awaitable);
    resumed = true;
    on_caller = io.get_executor().running_in_this_thread();
    EXPECT_TRUE(a);
    if (!a) co_return;
    id = a->request_id;
    // Committed: a connection of its own sees the row.
    auto db = sqlite::Db::open(dir_.path() / "journal.db");
    EXPECT_TRUE(db);
    auto q = db.value()->prepare("SELECT count(*) FROM pins WHERE request_id = ?1");
    q->bind(1, std::span<const std::uint8_t>(id.bytes()));
    EXPECT_TRUE(q->step().value_or(false));
    visible_to_another_connection = q->column_int(0) == 1;

    // The rest of a pin's life through the awaitable forms.
    Result<std::optional<QueuedPin>> taken =
        co_await j->async_take_next(Journal::Wait::yes, asio::use_awaitable);
    EXPECT_TRUE(taken && taken->has_value() && (*taken)->request_id == id);
    const common::CyfsPinInfo info = report_for(p);
    Result<void> pinned = co_await j->async_mark_pinned(id, info, asio::use_awaitable);
    EXPECT_TRUE(pinned);
    Result<std::optional<PinRecord>> rec = co_await j->async_get(id, asio::use_awaitable);
    EXPECT_TRUE(rec && rec->has_value() && (*rec)->state == PinState::pinned);
  };
  gate_.close();
  const int held = gate_.arrived();
  std::thread opener([&] {
    ASSERT_TRUE(gate_.wait_arrived(held + 1));
    // The writer is inside the commit: the coroutine must still be waiting.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(resumed);
    gate_.open();
  });
  asio::co_spawn(io, flow(), asio::detached);
  // Returns only when the coroutine is done: a pending journal operation counts as work.
  io.run();
  opener.join();
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(on_caller);
  EXPECT_TRUE(visible_to_another_connection);
}

// A batch's results reach each caller on the caller's own executor, in the order they were
// completed, once the batch is over; a handler that throws keeps none of the others from
// running.
TEST(GroupedDeliveryTest, EachHandlerRunsOnItsExecutorInOrderAfterTheBatch) {
  asio::io_context a, b;
  std::vector<std::string> ran;
  const auto handler = [&ran](asio::io_context& io, std::string name, bool throws = false) {
    return detail::completion_for<int>(
        asio::bind_executor(io, [&ran, &io, name, throws](Result<int> r) {
          EXPECT_TRUE(io.get_executor().running_in_this_thread()) << name;
          ran.push_back(name + "=" + std::to_string(r.value_or(-1)));
          if (throws) throw std::runtime_error("handler failed");
        }));
  };
  {
    GroupedDelivery grouped;
    handler(a, "a1")(1);
    handler(b, "b1")(2);
    handler(a, "a2", true)(3);
    handler(a, "a3")(4);
    EXPECT_EQ(a.poll() + b.poll(), 0u);  // nothing runs before the batch is over
  }
  EXPECT_THROW(a.run(), std::runtime_error);
  a.restart();
  a.run();  // returns: every handler let its executor's work go
  b.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"a1=1", "a2=3", "a3=4", "b1=2"}));

  // Outside a batch each result is posted at once.
  handler(b, "b2")(5);
  b.restart();
  EXPECT_EQ(b.run(), 1u);
  EXPECT_EQ(ran.back(), "b2=5");
}

TEST_F(JournalTest, AFailedCommitFailsTheWholeBatchAndLeavesNoTrace) {
  auto j = open();
  const RequestId kept = accept(*j, pin(1));
  IoThread io;
  std::promise<Result<Accepted>> a_done;
  std::promise<Result<void>> m_done;
  // Both land in the batch after the one held at the gate, and that batch's commit fails.
  gate_.close();
  const int held = gate_.arrived();
  j->async_accept(pin(3), asio::bind_executor(io.io(), [](Result<Accepted>) {}));
  ASSERT_TRUE(gate_.wait_arrived(held + 1));
  gate_.fail_next(Error(ErrorCode::storage, "disk gone"));
  j->async_accept(pin(2), asio::bind_executor(io.io(), [&](Result<Accepted> r) {
                    a_done.set_value(std::move(r));
                  }));
  j->async_mark_failed(kept, "x", asio::bind_executor(io.io(), [&](Result<void> r) {
                         m_done.set_value(std::move(r));
                       }));
  gate_.open();
  auto a = a_done.get_future().get();
  auto m = m_done.get_future().get();
  const Counts before = counts(2);  // pin 1 and pin 3
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().code, ErrorCode::storage);
  EXPECT_EQ(a.error().message, "disk gone");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "disk gone");
  EXPECT_EQ(j->counts(), before);
  EXPECT_EQ(record(*j, kept).state, PinState::queued);
  EXPECT_EQ(j->async_list({}, blocking)->count, 2u);
  // The index forgot the rolled-back pin: it is new again, not a duplicate.
  EXPECT_EQ(j->async_accept(pin(2), blocking)->kind, Kind::queued);
}

TEST_F(JournalTest, StateChangesFollowTheirRules) {
  auto j = open();
  // One pin in each state.
  const RequestId queued = accept(*j, pin(1));
  const RequestId pinning = accept(*j, pin(2));
  const RequestId pinned = accept(*j, pin(3));
  const RequestId failed = accept(*j, pin(4));
  for (const RequestId& id : {pinning, pinned}) ASSERT_TRUE(j->async_mark_pinning(id, blocking));
  ASSERT_TRUE(j->async_mark_pinned(pinned, report_for(pin(3)), blocking));
  ASSERT_TRUE(j->async_mark_failed(failed, "refused", blocking));
  RequestIdGenerator gen(5);
  const RequestId unknown = gen.next(1);

  using Change = std::function<Result<void>(Journal&, const RequestId&)>;
  const std::map<std::string, Change> changes = {
      {"mark_pinning",
       [](Journal& jj, const RequestId& id) -> Result<void> {
         auto r = jj.async_mark_pinning(id, blocking);
         if (!r) return common::unexpected(r.error());
         return {};
       }},
      {"requeue",
       [](Journal& jj, const RequestId& id) { return jj.async_requeue(id, "e", blocking); }},
      {"mark_pinned",
       [](Journal& jj, const RequestId& id) {
         return jj.async_mark_pinned(id, report_for(pin(9)), blocking);
       }},
      {"mark_failed",
       [](Journal& jj, const RequestId& id) { return jj.async_mark_failed(id, "e", blocking); }},
      {"release", [](Journal& jj, const RequestId& id) { return jj.async_release(id, blocking); }},
  };
  // What each state allows; everything else is refused without a change.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"queued", {"mark_pinning", "mark_failed"}},
      {"pinning", {"requeue", "mark_pinned", "mark_failed", "release"}},
      {"pinned", {}},
      {"failed", {}},
  };
  const std::pair<std::string, RequestId> pins[] = {
      {"queued", queued}, {"pinning", pinning}, {"pinned", pinned}, {"failed", failed}};
  for (const auto& [state, id] : pins) {
    for (const auto& [name, change] : changes) {
      if (allowed.at(state).count(name)) continue;
      const PinRecord before = record(*j, id);
      auto r = change(*j, id);
      ASSERT_FALSE(r) << name << " on " << state;
      EXPECT_EQ(r.error().code, ErrorCode::invalid_state) << name << " on " << state;
      EXPECT_EQ(r.error().message.find("cannot "), 0u) << r.error().message;
      EXPECT_EQ(record(*j, id), before) << name << " on " << state;
    }
  }
  for (const auto& [name, change] : changes) {
    auto r = change(*j, unknown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::not_found) << name;
  }
  // A refused change in a batch does not take the others down with it.
  IoThread io;
  std::promise<Result<Accepted>> done;
  gate_.close();
  const int held = gate_.arrived();
  j->async_accept(pin(50), asio::bind_executor(io.io(), [](Result<Accepted>) {}));
  ASSERT_TRUE(gate_.wait_arrived(held + 1));
  j->async_release(failed, asio::bind_executor(io.io(), [](Result<void>) {}));
  j->async_accept(pin(51), asio::bind_executor(
                               io.io(), [&](Result<Accepted> r) { done.set_value(std::move(r)); }));
  gate_.open();
  auto accepted = done.get_future().get();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(record(*j, accepted->request_id).state, PinState::queued);
}

TEST_F(JournalTest, ReportsLeaveTheOutboxInOrderOnlyWhenSent) {
  std::vector<RequestId> ids;
  std::vector<std::int64_t> report_ids;
  {
    auto j = open();
    for (int i = 0; i < 3; ++i) ids.push_back(accept(*j, pin(i)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(j->async_mark_pinning(ids[std::size_t(i)], blocking));
    // They finish in another order than they were accepted: 2, 0, 1.
    for (int i : {2, 0, 1})
      ASSERT_TRUE(
          j->async_mark_pinned(ids[std::size_t(i)], report_for(pin(i), i * 1000), blocking));
    EXPECT_EQ(j->counts(), counts(0, 0, 3, 0, 3));
    auto reports = j->async_reports(0, 10, blocking);
    ASSERT_TRUE(reports);
    ASSERT_EQ(reports->size(), 3u);
    const int order[] = {2, 0, 1};
    for (std::size_t k = 0; k < 3; ++k) {
      const auto& r = (*reports)[k];
      EXPECT_EQ(r.request_id, ids[std::size_t(order[k])]);
      auto info = decode_report(r.payload);
      ASSERT_TRUE(info) << info.error();
      EXPECT_EQ(*info, report_for(pin(order[k]), order[k] * 1000));
      report_ids.push_back(r.id);
    }
    EXPECT_TRUE(std::is_sorted(report_ids.begin(), report_ids.end()));
    const PinRecord r2 = record(*j, ids[2]);
    EXPECT_EQ(r2.report, ReportState::pending);
    EXPECT_EQ(r2.file_id, "file-photos/2");
    EXPECT_EQ(r2.leafs, 2000u);
    EXPECT_EQ(r2.error, "");

    ASSERT_TRUE(j->async_mark_sent(report_ids[0], blocking));
    EXPECT_EQ(record(*j, ids[2]).report, ReportState::sent);
    EXPECT_EQ(j->counts().reports_pending, 2u);
    auto again = j->async_mark_sent(report_ids[0], blocking);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ErrorCode::not_found);
    EXPECT_EQ(j->async_mark_rejected(report_ids[0], blocking).error().code, ErrorCode::not_found);
    // The node dies before the service accepted the other two.
  }
  auto j = open();
  EXPECT_EQ(j->counts().reports_pending, 2u);
  auto left = j->async_reports(0, 10, blocking);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].id, report_ids[1]);
  EXPECT_EQ((*left)[1].id, report_ids[2]);
  // Reading on after a report that is being retried.
  auto after = j->async_reports(report_ids[1], 10, blocking);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].id, report_ids[2]);
  EXPECT_EQ(j->async_reports(0, 1, blocking)->size(), 1u);
  // A report the service keeps refusing leaves the outbox too, and its pin shows it.
  ASSERT_TRUE(j->async_mark_rejected(report_ids[1], blocking));
  EXPECT_EQ(record(*j, ids[0]).report, ReportState::rejected);
  EXPECT_EQ(j->counts().reports_pending, 1u);
  EXPECT_EQ(j->async_reports(0, 10, blocking)->size(), 1u);
  // Ids never come back, even once the outbox was empty.
  ASSERT_TRUE(j->async_mark_sent(report_ids[2], blocking));
  const RequestId more = accept(*j, pin(10));
  ASSERT_TRUE(j->async_mark_pinning(more, blocking));
  ASSERT_TRUE(j->async_mark_pinned(more, report_for(pin(10)), blocking));
  EXPECT_GT(j->async_reports(0, 10, blocking)->at(0).id, report_ids[2]);
}

TEST_F(JournalTest, WaitForReportsWakesOnACommittedReportOrAStop) {
  auto j = open();
  const RequestId id = accept(*j, pin(1));
  ASSERT_TRUE(j->async_mark_pinning(id, blocking));
  auto waiter = std::async(std::launch::async, [&] {
    std::stop_source never;
    return j->wait_for_reports(0, never.get_token());
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(j->async_mark_pinned(id, report_for(pin(1)), blocking));
  EXPECT_TRUE(waiter.get());
  const std::int64_t last = j->async_reports(0, 10, blocking)->back().id;

  std::stop_source stop;
  auto stopped =
      std::async(std::launch::async, [&] { return j->wait_for_reports(last, stop.get_token()); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  // With a limit: false once it passed, true at once for a report already there.
  std::stop_source never;
  EXPECT_FALSE(j->wait_for_reports(last, never.get_token(), 20ms));
  EXPECT_TRUE(j->wait_for_reports(0, never.get_token(), 1h));
}

TEST_F(JournalTest, WaitingTakersGetNewPinsUntilTakingStops) {
  auto j = open();
  IoThread io;
  std::vector<std::promise<Result<std::optional<QueuedPin>>>> promises(3);
  std::vector<std::future<Result<std::optional<QueuedPin>>>> takers;
  for (auto& p : promises) {
    takers.push_back(p.get_future());
    j->async_take_next(Journal::Wait::yes,
                       asio::bind_executor(io.io(), [&p](Result<std::optional<QueuedPin>> r) {
                         p.set_value(std::move(r));
                       }));
  }
  EXPECT_EQ(takers[0].wait_for(50ms), std::future_status::timeout);
  const RequestId a = accept(*j, pin(1));
  const RequestId b = accept(*j, pin(2));
  // First come, first served; each gets a pin of its own.
  auto ta = takers[0].get(), tb = takers[1].get();
  ASSERT_TRUE(ta && ta->has_value() && tb && tb->has_value());
  EXPECT_EQ((*ta)->request_id, a);
  EXPECT_EQ((*tb)->request_id, b);
  EXPECT_EQ(j->counts().pinning, 2u);
  EXPECT_EQ(takers[2].wait_for(50ms), std::future_status::timeout);

  j->stop_taking();
  auto tc = takers[2].get();
  ASSERT_TRUE(tc);
  EXPECT_FALSE(tc->has_value());
  accept(*j, pin(3));
  auto later = j->async_take_next(Journal::Wait::yes, blocking);
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->has_value());
  EXPECT_EQ(j->counts().queued, 1u);

  // Closing ends a wait too.
  auto other = Journal::open(Options{});
  ASSERT_TRUE(other);
  std::promise<Result<std::optional<QueuedPin>>> last;
  auto last_f = last.get_future();
  (*other)->async_take_next(Journal::Wait::yes,
                            asio::bind_executor(io.io(), [&](Result<std::optional<QueuedPin>> r) {
                              last.set_value(std::move(r));
                            }));
  other->reset();
  auto closed = last_f.get();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->has_value());
}

// A wake ends the takes waiting then (also one submitted just before it) with nothing, once; a
// take that begins later waits as usual and still gets the next pin.
TEST_F(JournalTest, AWakeEndsTheWaitingTakesOnce) {
  auto j = open();
  IoThread io;
  const auto take_async = [&] {
    auto promise = std::make_shared<std::promise<Result<std::optional<QueuedPin>>>>();
    j->async_take_next(Journal::Wait::yes,
                       asio::bind_executor(io.io(), [promise](Result<std::optional<QueuedPin>> r) {
                         promise->set_value(std::move(r));
                       }));
    return promise->get_future();
  };
  auto parked = take_async();
  EXPECT_EQ(parked.wait_for(50ms), std::future_status::timeout);
  // Held in the writer's next commit: the second take and the wake arrive together.
  gate_.close();
  const int held = gate_.arrived();
  j->async_unfinished(asio::bind_executor(io.io(), [](Result<std::vector<QueuedPin>>) {}));
  ASSERT_TRUE(gate_.wait_arrived(held + 1));
  auto submitted = take_async();
  j->wake_takers();
  gate_.open();
  for (auto* woken : {&parked, &submitted}) {
    auto r = woken->get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_EQ(j->counts().pinning, 0u);

  auto later = take_async();
  EXPECT_EQ(later.wait_for(50ms), std::future_status::timeout);
  const RequestId next = accept(*j, pin(1));
  auto got = later.get();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->request_id, next);
}

TEST_F(JournalTest, StatusQueriesFilterAndPageNewestFirst) {
  auto j = open();
  std::vector<RequestId> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(accept(*j, pin(i, i % 2 == 0 ? "a" : "b")));
  // 0 and 1 pinned, 2 failed, 3 pinning, the rest queued.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(take(*j).request_id, ids[std::size_t(i)]);
  ASSERT_TRUE(j->async_mark_pinned(ids[0], report_for(pin(0)), blocking));
  ASSERT_TRUE(j->async_mark_pinned(ids[1], report_for(pin(1)), blocking));
  ASSERT_TRUE(j->async_mark_failed(ids[2], "not valid file or dir", blocking));

  auto newest_first = [&](std::vector<int> idx) {
    std::vector<RequestId> out;
    for (auto it = idx.rbegin(); it != idx.rend(); ++it) out.push_back(ids[std::size_t(*it)]);
    return out;
  };
  auto ids_of = [](const PinPage& page) {
    std::vector<RequestId> out;
    for (const auto& r : page.results) out.push_back(r.request_id);
    return out;
  };
  const Time created5 = record(*j, ids[5]).created;
  struct Case {
    std::string name;
    PinFilter filter;
    std::uint64_t count;
    std::vector<int> results;  // oldest first here; the journal answers newest first
  };
  const Case cases[] = {
      {"all", {}, 12, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"finished", where({PinState::pinned, PinState::failed}), 3, {0, 1, 2}},
      {"repeated state", where({PinState::failed, PinState::failed}), 1, {2}},
      {"unfinished, limit 3",
       where({PinState::queued, PinState::pinning}, {}, {}, 3),
       9,
       {9, 10, 11}},
      {"pin id", where({}, "a"), 6, {0, 2, 4, 6, 8, 10}},
      {"pin id and state", where({PinState::queued}, "b"), 4, {5, 7, 9, 11}},
      {"unknown pin id", where({}, "c"), 0, {}},
      {"before", where({}, {}, created5), 5, {0, 1, 2, 3, 4}},
      // Creation times have millisecond precision: pin 5 was created before this.
      {"before, within the millisecond", where({}, {}, created5 + 300us), 6, {0, 1, 2, 3, 4, 5}},
      {"before, pin id and state",
       where({PinState::pinned, PinState::queued}, "b", created5),
       1,
       {1}},
      {"limit 0", where({}, {}, {}, 0), 12, {}},
  };
  for (const auto& c : cases) {
    auto page = j->async_list(c.filter, blocking);
    ASSERT_TRUE(page) << c.name;
    EXPECT_EQ(page->count, c.count) << c.name;
    EXPECT_EQ(ids_of(*page), newest_first(c.results)) << c.name;
  }
  const PinRecord failed = record(*j, ids[2]);
  EXPECT_EQ(failed.state, PinState::failed);
  EXPECT_EQ(failed.error, "not valid file or dir");
  EXPECT_EQ(j->async_list(where({PinState::failed}), blocking)->results.at(0), failed);

  // Paging with `before` = the oldest result's creation visits every pin once.
  std::vector<RequestId> seen;
  PinFilter f = where({}, {}, {}, 5);
  for (;;) {
    auto page = j->async_list(f, blocking);
    ASSERT_TRUE(page);
    if (page->results.empty()) break;
    for (const auto& r : page->results) seen.push_back(r.request_id);
    f.before = page->results.back().created;
  }
  EXPECT_EQ(seen, newest_first({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

  RequestIdGenerator gen(1);
  auto none = j->async_get(gen.next(1), blocking);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(JournalTest, PruningByAgeAndByCountKeepsUnfinishedPinsAndReports) {
  Options o = options();
  o.retention = 1h;
  o.max_finished = 3;
  auto j = open(o);
  const Time t0 = clock_.now();
  std::vector<RequestId> finished;
  const RequestId waiting = accept(*j, pin(100));
  // Five pins finished ten minutes apart, two of them failed.
  for (int i = 0; i < 5; ++i) {
    const RequestId id = accept(*j, pin(i));
    ASSERT_TRUE(j->async_mark_pinning(id, blocking));
    clock_.set(
        std::chrono::duration_cast<std::chrono::milliseconds>((t0 + i * 10min).time_since_epoch())
            .count());
    if (i % 2 == 0) {
      ASSERT_TRUE(j->async_mark_pinned(id, report_for(pin(i)), blocking));
    } else {
      ASSERT_TRUE(j->async_mark_failed(id, "refused", blocking));
    }
    finished.push_back(id);
  }
  const RequestId running = accept(*j, pin(101));
  ASSERT_TRUE(j->async_mark_pinning(running, blocking));
  auto present = [&](const RequestId& id) { return j->async_get(id, blocking)->has_value(); };

  // By count: the two that finished first go.
  ASSERT_TRUE(j->prune_now());
  EXPECT_FALSE(present(finished[0]));
  EXPECT_FALSE(present(finished[1]));
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(present(finished[std::size_t(i)]));
  EXPECT_EQ(j->counts(), counts(1, 1, 2, 1, 3));
  EXPECT_EQ(j->prune_now().value_or(99), 0u);

  // By age: finished more than an hour ago. Pin 2 finished at t0+20min, 3 at +30, 4 at +40.
  clock_.set(
      std::chrono::duration_cast<std::chrono::milliseconds>((t0 + 1h + 35min).time_since_epoch())
          .count());
  EXPECT_EQ(j->prune_now().value_or(99), 2u);
  EXPECT_TRUE(present(finished[4]));
  EXPECT_TRUE(present(waiting));
  EXPECT_TRUE(present(running));
  EXPECT_EQ(j->counts(), counts(1, 1, 1, 0, 3));

  // The reports of pruned pins are still delivered.
  auto reports = j->async_reports(0, 10, blocking);
  ASSERT_EQ(reports->size(), 3u);
  EXPECT_EQ(reports->front().request_id, finished[0]);
  ASSERT_TRUE(j->async_mark_sent(reports->front().id, blocking));
  EXPECT_EQ(j->counts().reports_pending, 2u);
}

TEST_F(JournalTest, PruningRunsInTheBackground) {
  Options o = options();
  o.max_finished = 2;
  o.prune_interval = 20ms;
  o.before_commit = nullptr;
  auto j = open(o);
  for (int i = 0; i < 6; ++i) {
    const RequestId id = accept(*j, pin(i));
    ASSERT_TRUE(j->async_mark_pinning(id, blocking));
    ASSERT_TRUE(j->async_mark_failed(id, "x", blocking));
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (j->counts().failed > 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(j->counts().failed, 2u);
  EXPECT_EQ(j->async_list({}, blocking)->count, 2u);
}

TEST_F(JournalTest, CountsStayExactThroughAMixOfChanges) {
  std::mt19937 rng(42);
  std::vector<RequestId> pinning_ids;
  {
    auto j = open();
    for (int step = 0; step < 400; ++step) {
      switch (rng() % 6) {
        case 0:
        case 1:
          (void)j->async_accept(pin(static_cast<int>(rng() % 60)), blocking);
          break;
        case 2: {
          auto t = j->async_take_next(Journal::Wait::no, blocking);
          ASSERT_TRUE(t);
          if (t->has_value()) pinning_ids.push_back((*t)->request_id);
          break;
        }
        default: {
          if (pinning_ids.empty()) break;
          const std::size_t k = rng() % pinning_ids.size();
          const RequestId id = pinning_ids[k];
          pinning_ids.erase(pinning_ids.begin() + static_cast<std::ptrdiff_t>(k));
          const int what = static_cast<int>(rng() % 4);
          Result<void> r = what == 0   ? j->async_requeue(id, "again", blocking)
                           : what == 1 ? j->async_mark_pinned(id, report_for(pin(0)), blocking)
                           : what == 2 ? j->async_mark_failed(id, "no", blocking)
                                       : j->async_release(id, blocking);
          ASSERT_TRUE(r) << r.error().message;
        }
      }
    }
    auto by_query = [&](PinState s) {
      // A `before` bound makes the journal count with a query instead of its counters.
      return j->async_list(where({s}, {}, clock_.now() + 1h, 0), blocking)->count;
    };
    const Counts c = j->counts();
    EXPECT_EQ(c.queued, by_query(PinState::queued));
    EXPECT_EQ(c.pinning, by_query(PinState::pinning));
    EXPECT_EQ(c.pinned, by_query(PinState::pinned));
    EXPECT_EQ(c.failed, by_query(PinState::failed));
    EXPECT_EQ(c.reports_pending, j->async_reports(0, 100000, blocking)->size());
    EXPECT_GT(c.pinned, 0u);
  }
  // After a restart the running ones are queued again; the totals stay.
  auto j = open();
  const Counts c = j->counts();
  EXPECT_EQ(c.pinning, 0u);
  EXPECT_EQ(c.queued + c.pinned + c.failed, j->async_list({}, blocking)->count);
}

TEST_F(JournalTest, OneJournalPerFolder) {
  auto first = open();
  auto second = Journal::open(options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, ErrorCode::locked);
  EXPECT_EQ(second.error().message, "the state folder \"" + dir_.path().string() +
                                        "\" is in use by another pin-node (process " +
                                        std::to_string(::getpid()) + ")");
  EXPECT_EQ(second.error().os_error, EWOULDBLOCK);
  first.reset();
  EXPECT_TRUE(Journal::open(options()));

  // A folder that cannot be made says why, errno included (the node tells a missing right
  // from the rest by it).
  Options under_a_file = options();
  under_a_file.state_dir = dir_.path() / "lock" / "state";
  auto refused = Journal::open(under_a_file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error, ENOTDIR);
  EXPECT_NE(refused.error().message.find("cannot create the state folder"), std::string::npos);
}

TEST_F(JournalTest, CloseKeepsWhatWasSubmittedAndFreesTheFolderWhileHeld) {
  auto j = open();
  const RequestId id = accept(*j, pin(1));
  // Submitted before the close: applied and delivered, not dropped.
  std::promise<Result<Accepted>> late;
  j->async_accept(pin(2), [&late](Result<Accepted> r) { late.set_value(std::move(r)); });
  j->close();
  j->close();  // again: nothing more happens
  ASSERT_TRUE(late.get_future().get());
  EXPECT_EQ(j->counts().queued, 2u);  // the last counts stay readable

  auto after = j->async_accept(pin(3), blocking);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, ErrorCode::closed);
  EXPECT_EQ(j->async_take_next(Journal::Wait::yes, blocking).error().code, ErrorCode::closed);

  // The folder is free while the closed journal object still exists, and both pins are in it.
  auto reopened = open();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(queue_order(*reopened).size(), 2u);
  EXPECT_EQ(queue_order(*reopened).front(), id);
}

TEST_F(JournalTest, RefusesAJournalOfANewerSchema) {
  open().reset();
  {
    auto db = sqlite::Db::open(dir_.path() / "journal.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db.value()->exec("PRAGMA user_version = 4"));
  }
  auto j = Journal::open(options());
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().code, ErrorCode::storage);
  EXPECT_NE(j.error().message.find("written by a newer pin-node (schema 4"), std::string::npos)
      << j.error().message;
}

TEST_F(JournalTest, InMemoryJournalWorksAlikeAndForgets) {
  Options o = options();
  o.state_dir.clear();
  auto j = open(o);
  auto other = open(o);  // no folder, no lock: each in-memory journal is its own
  const RequestId id = accept(*j, pin(1));
  EXPECT_EQ(j->async_accept(pin(1), blocking)->kind, Kind::duplicate);
  EXPECT_EQ(take(*j).request_id, id);
  ASSERT_TRUE(j->async_mark_pinned(id, report_for(pin(1)), blocking));
  EXPECT_EQ(j->async_reports(0, 10, blocking)->size(), 1u);
  EXPECT_EQ(record(*j, id).state, PinState::pinned);
  EXPECT_EQ(other->counts(), Counts{});
  EXPECT_FALSE(std::filesystem::exists(dir_.path()));
  j.reset();
  EXPECT_EQ(open(o)->counts(), Counts{});
}

// An integer pragma of a database file, read on a connection of its own.
std::int64_t pragma_of(const std::filesystem::path& file, const char* pragma) {
  auto db = sqlite::Db::open(file);
  EXPECT_TRUE(db);
  if (!db) return -1;
  auto q = db.value()->prepare(pragma);
  EXPECT_TRUE(q && q->step().value_or(false));
  return q ? q->column_int(0) : -1;
}

void run_sql(const std::filesystem::path& file, const char* sql) {
  auto db = sqlite::Db::open(file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db.value()->exec(sql)) << sql;
}

TEST_F(JournalTest, OpensNoOtherProgramsDatabaseAndLeavesItUntouched) {
  const std::filesystem::path file = dir_.path() / "journal.db";
  const std::string quoted = "\"" + file.string() + "\"";
  struct Case {
    std::string name;
    std::function<void()> make;
    ErrorCode code;
    std::string message;  // after the quoted file name
  };
  const Case cases[] = {
      {"tables of its own",
       [&] {
         run_sql(file, "CREATE TABLE customers(name TEXT); INSERT INTO customers VALUES('ann')");
       },
       ErrorCode::foreign,
       " is not a pin-node journal (tables \"customers\", application_id 0): nothing in it was "
       "changed"},
      {"its own mark, no tables", [&] { run_sql(file, "PRAGMA application_id = 7"); },
       ErrorCode::foreign,
       " is not a pin-node journal (application_id 7): nothing in it was changed"},
      {"a journal's tables under another mark",
       [&] {
         open().reset();
         run_sql(file, "PRAGMA application_id = 7");
       },
       ErrorCode::foreign,
       " is not a pin-node journal (tables \"outbox\", \"pins\", application_id 7): nothing in it "
       "was changed"},
      {"a journal's tables beside another's",
       [&] {
         open().reset();
         run_sql(file, "PRAGMA application_id = 0; CREATE TABLE customers(name TEXT)");
       },
       ErrorCode::foreign,
       " is not a pin-node journal (tables \"customers\", \"outbox\", \"pins\", application_id 0): "
       "nothing in it was changed"},
      {"no database", [&] { std::ofstream(file) << std::string(4096, 'x'); }, ErrorCode::foreign,
       " is not a database (sqlite step: file is not a database): nothing in it was changed"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    c.make();
    const std::string before = file_bytes(file);
    auto j = Journal::open(options());
    ASSERT_FALSE(j) << c.name;
    EXPECT_EQ(j.error().code, c.code) << c.name;
    EXPECT_EQ(j.error().message, quoted + c.message) << c.name;
    EXPECT_EQ(file_bytes(file), before) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "journal.db-wal")) << c.name;
  }
}

TEST_F(JournalTest, ANewJournalIsMarkedAndOneWrittenBeforeTheMarkStillOpens) {
  const std::filesystem::path file = dir_.path() / "journal.db";
  {
    auto j = open();
    accept(*j, pin(1));
    accept(*j, pin(2));
  }
  EXPECT_EQ(pragma_of(file, "PRAGMA application_id"), kApplicationId);
  // As an earlier version left it: the same tables and version, no mark.
  run_sql(file, "PRAGMA application_id = 0");
  {
    auto j = open();
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->counts().queued, 2u);
    accept(*j, pin(3));
  }
  EXPECT_EQ(pragma_of(file, "PRAGMA application_id"), kApplicationId);
  EXPECT_EQ(pragma_of(file, "PRAGMA user_version"), 3);
  EXPECT_EQ(open()->counts().queued, 3u);
}

TEST_F(JournalTest, ADamagedJournalIsRefusedAtOpenWithItsFirstProblem) {
  const std::filesystem::path file = dir_.path() / "journal.db";
  {
    auto j = open();
    for (int i = 0; i < 300; ++i) accept(*j, pin(i));
  }
  damage_pages(file);
  const std::string before = file_bytes(file);
  auto j = Journal::open(options());
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().code, ErrorCode::corrupt);
  const std::string& m = j.error().message;
  EXPECT_EQ(m.rfind("\"" + file.string() + "\" is damaged (quick_check: Page ", 0), 0u) << m;
  EXPECT_NE(m.find("): the node does not start on it; recover its pins as \"Recovering a damaged "
                   "journal\" in the README says"),
            std::string::npos)
      << m;
  EXPECT_EQ(m.find('\n'), std::string::npos) << m;
  EXPECT_EQ(file_bytes(file), before);
}

TEST_F(JournalTest, ReadsNeitherWaitForNorFailWithTheWritersCommit) {
  auto j = open();
  const RequestId kept = accept(*j, pin(1));
  IoThread io;
  // The next commit is held at the gate, and then fails as on a full disk.
  gate_.close();
  const int held = gate_.arrived();
  gate_.fail_next(Error(ErrorCode::storage, "database or disk is full"));
  std::promise<Result<Accepted>> refused;
  j->async_accept(pin(2), asio::bind_executor(io.io(), [&](Result<Accepted> r) {
                    refused.set_value(std::move(r));
                  }));
  ASSERT_TRUE(gate_.wait_arrived(held + 1));
  // While the writer is inside that commit, reads answer with the last committed state.
  auto reads = std::async(std::launch::async, [&] {
    auto one = j->async_get(kept, blocking);
    auto page = j->async_list({}, blocking);
    auto reports = j->async_reports(0, 10, blocking);
    return one && one->has_value() && page && page->count == 1 && page->results.size() == 1 &&
           reports && reports->empty();
  });
  ASSERT_EQ(reads.wait_for(10s), std::future_status::ready) << "a read waited for the commit";
  EXPECT_TRUE(reads.get());
  gate_.open();
  auto r = refused.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "database or disk is full");
  EXPECT_EQ(record(*j, kept).state, PinState::queued);
}

TEST_F(JournalTest, StatusReadsBeyondTheBoundAreRefusedAtOnce) {
  Options o = options();
  o.max_reads_waiting = 2;
  std::promise<void> reading, go;
  std::shared_future<void> go_f = go.get_future().share();
  std::atomic<bool> first{true};
  o.before_read = [&] {
    if (first.exchange(false)) reading.set_value();
    go_f.wait();
  };
  auto j = open(o);
  const RequestId id = accept(*j, pin(1));
  IoThread io;
  std::vector<std::promise<Result<std::optional<PinRecord>>>> gets(4);
  auto get = [&](std::size_t k) {
    j->async_get(id, asio::bind_executor(io.io(), [&gets, k](Result<std::optional<PinRecord>> r) {
                   gets[k].set_value(std::move(r));
                 }));
  };
  std::vector<std::future<Result<std::optional<PinRecord>>>> got;
  for (auto& p : gets) got.push_back(p.get_future());
  get(0);
  // The first read runs, held.
  ASSERT_EQ(reading.get_future().wait_for(10s), std::future_status::ready);
  get(1);
  get(2);  // two wait: the bound
  get(3);
  ASSERT_EQ(got[3].wait_for(10s), std::future_status::ready);
  auto refused = got[3].get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::busy);
  // The reporting thread's reads are not status reads: never refused.
  std::promise<Result<std::vector<Report>>> reports;
  j->async_reports(0, 10, asio::bind_executor(io.io(), [&](Result<std::vector<Report>> r) {
                     reports.set_value(std::move(r));
                   }));
  EXPECT_EQ(got[1].wait_for(50ms), std::future_status::timeout);
  go.set_value();
  for (std::size_t k = 0; k < 3; ++k) {
    auto r = got[k].get();
    EXPECT_TRUE(r && r->has_value()) << k;
  }
  EXPECT_TRUE(reports.get_future().get());
  EXPECT_TRUE(j->async_get(id, blocking));  // room again
}

// Reads one after another, without a moment between them in which no read is open, would keep
// the write-ahead log from ever starting over: it would grow with every commit.
TEST_F(JournalTest, AFloodOfReadsDoesNotKeepTheLogGrowing) {
  Options o = options();
  o.sync = Sync::normal;  // many commits, quickly
  o.before_commit = nullptr;
  auto j = open(o);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // Whole pages and counts over every pin: each read holds its snapshot for a while.
      while (!done) EXPECT_TRUE(j->async_list(where({}, {}, clock_.now() + 1h, 1000), blocking));
    });
  }
  const std::filesystem::path wal = dir_.path() / "journal.db-wal";
  std::uintmax_t largest = 0;
  for (int i = 0; i < 3000; ++i) {
    accept(*j, pin(i));
    if (i % 100 == 0) largest = std::max(largest, std::filesystem::file_size(wal));
  }
  done = true;
  for (auto& t : readers) t.join();
  largest = std::max(largest, std::filesystem::file_size(wal));
  // A few times SQLite's own checkpoint interval (1000 pages of 4 KiB), not every commit's pages.
  EXPECT_LT(largest, std::uintmax_t(24) << 20);
}

// Steady traffic with the finished pins at max_finished: pruning follows only every
// prune_margin() finished pins, not every commit, and the count still comes down to the limit.
TEST_F(JournalTest, SteadyTrafficAtTheLimitPrunesInChunksAndStillConverges) {
  Options o = options();
  o.max_finished = 50;
  o.prune_interval = 1s;
  o.before_commit = nullptr;
  const std::uint64_t margin = o.prune_margin();
  ASSERT_EQ(margin, 16u);
  auto j = open(o);
  constexpr int kPins = 250;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t most = 0;
  for (int i = 0; i < kPins; ++i) {
    const RequestId id = accept(*j, pin(i));
    ASSERT_TRUE(j->async_mark_pinning(id, blocking));
    ASSERT_TRUE(j->async_mark_pinned(id, report_for(pin(i)), blocking));
    most = std::max(most, j->counts().pinned);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LE(most, o.max_finished + margin + 1);
  // One prune per margin's worth of finished pins, and the timed ones while the loop ran.
  const std::uint64_t timed = static_cast<std::uint64_t>(took / o.prune_interval) + 1;
  const std::uint64_t prunes = j->stats().prunes;
  EXPECT_LE(prunes, (kPins - o.max_finished) / margin + timed) << "pruned after every commit?";
  EXPECT_GE(j->stats().pruned, kPins - o.max_finished - margin);
  // Nothing more arrives: the next timed prune takes the rest.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (j->counts().pinned > o.max_finished && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(j->counts().pinned, o.max_finished);
  EXPECT_EQ(j->async_list({}, blocking)->count, o.max_finished);
}

}  // namespace
}  // namespace journal
