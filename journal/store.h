// The journal's tables and the state kept beside them: the index that makes pins idempotent,
// the counts by state, the next queue position. Used by the writer thread alone (not
// thread-safe); every change runs inside the transaction the writer opened with begin().
//
// Tables:
//   pins    one row per request, keyed by its request id (time-ordered, so the key order is
//           the creation order). `seq` is the queue position while the pin is queued or
//           pinning and NULL once it finished. `next_attempt` is set while a pinning pin waits
//           for its next attempt (no attempt runs), NULL otherwise. `checked` is when a recheck
//           last found a pinned pin's record on the stack, NULL if none did since it was pinned.
//   outbox  reports not yet accepted by the reporting service, in id order (AUTOINCREMENT:
//           ids never come back, so "after id N" stays meaningful).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/meta.h"
#include "journal/request_id.h"
#include "journal/types.h"
#include "sqlite/sqlite_db.h"

namespace journal {

// The journal's mark in the database header (PRAGMA application_id): "PinJ".
inline constexpr std::int32_t kApplicationId = 0x50696E4A;

// Reads that need nothing but the tables, so that any connection to the journal's file can run
// them (the reading thread's own). `counts` are the counts by state to answer an unfiltered
// list with; read_pins runs several queries, so it belongs in one (read) transaction.
Result<std::optional<PinRecord>> read_pin(sqlite::Db& db, const RequestId& id);
Result<PinPage> read_pins(sqlite::Db& db, const PinFilter& filter, const Counts& counts);
Result<std::vector<Report>> read_reports(sqlite::Db& db, std::int64_t after_id, std::size_t limit);

class Store {
 public:
  // Checks that the database is a journal of this node (or empty) and that its pages are sound,
  // changing nothing before both held: ErrorCode::foreign or ErrorCode::corrupt with the reason,
  // for the caller to put after the file's name. Then prepares it (WAL, sync level, schema, the
  // journal's mark), turns the pins that were left pinning into queued or failed ones
  // (OpenReport), and loads the index and counts.
  static Result<std::unique_ptr<Store>> open(std::unique_ptr<sqlite::Db> db, const Options& options,
                                             OpenReport& report);

  Result<sqlite::Db::Transaction> begin();

  Result<Accepted> accept(const NewPin& pin);
  // The front queued pin, now pinning; nothing when none is queued.
  Result<std::optional<QueuedPin>> take_next();
  Result<QueuedPin> mark_pinning(const RequestId& id);
  Result<void> requeue(const RequestId& id, std::string_view error);
  Result<void> mark_pinned(const RequestId& id, const std::string& file_id, std::uint64_t leafs,
                           const std::vector<std::uint8_t>& report);
  Result<void> mark_failed(const RequestId& id, std::string_view reason);
  Result<void> release(const RequestId& id);
  // A pinning pin's next attempt (nothing: one runs now) and, when given, its last error.
  Result<void> set_next_attempt(const RequestId& id, std::optional<Time> next_attempt,
                                std::optional<std::string_view> error);
  Result<std::vector<QueuedPin>> unfinished();

  // The record of `file_id` was removed from the stack on request: its pinned pins (and any a
  // recheck queued again) become removed. Returns how many.
  Result<std::uint64_t> mark_removed(const std::string& file_id);
  // Up to `limit` pinned pins last checked (or pinned, when never checked) before `last_before`,
  // the longest unchecked first; with `after`, only those that come after it in that order (a
  // pass over the due pins goes on from where its last batch ended).
  Result<std::vector<PinToCheck>> due_for_check(Time last_before,
                                                const std::optional<PinToCheck>& after,
                                                std::size_t limit);
  // ok: the pin's checked time is now. lost: it is queued again at the back with `lost_error`.
  // False when the pin is no longer pinned (removed or pruned meanwhile): nothing changed.
  Result<bool> record_check(const RequestId& id, CheckOutcome outcome, std::string_view lost_error);

  Result<std::vector<Report>> reports_after(std::int64_t after_id, std::size_t limit);
  // The report leaves the outbox, its pin showing `outcome` (sent or rejected).
  Result<void> mark_sent(std::int64_t report_id, ReportState outcome = ReportState::sent);

  Result<std::optional<PinRecord>> get(const RequestId& id);
  Result<PinPage> list(const PinFilter& filter);

  // Removes at most `budget` finished pins: those finished before now - retention, then the
  // oldest beyond max_finished. Returns how many went.
  Result<std::uint64_t> prune(std::uint64_t budget);
  // Whether more than max_finished + `margin` pins are finished: prune() then has that much to
  // do by count alone.
  bool over_max_finished(std::uint64_t margin = 0) const {
    return counts_.pinned + counts_.failed + counts_.removed > max_finished_ + margin;
  }

  // Re-reads the index, counts and queue end from the database (after a rolled-back batch).
  Result<void> reload();

  // The write-ahead log of a journal on disk: its frames after the last commit, and emptying it
  // (which fails while a reader of another connection uses it).
  int wal_frames() const { return db_->wal_frames(); }
  Result<void> empty_wal() {
    PIN_TRY(db_->checkpoint_truncate());
    return {};
  }

  // As changed by the open transaction.
  const Counts& counts() const { return counts_; }
  std::int64_t last_report_id() const { return last_report_id_; }

 private:
  struct Row;  // the fields a state change needs

  Store(std::unique_ptr<sqlite::Db> db, const Options& options);
  Result<void> check_identity();
  Result<void> check_pages();
  Result<void> init(OpenReport& report);
  Result<OpenReport> recover_interrupted();
  Result<Row> row_for_change(const RequestId& id, std::initializer_list<PinState> allowed,
                             std::string_view change);
  std::int64_t now_ms() const;
  std::uint64_t& count_of(PinState s);
  void index_remove(const NewPin& pin, const RequestId& id);
  Result<std::uint64_t> delete_finished(const char* sql, std::int64_t bound, std::uint64_t limit);

  std::unique_ptr<sqlite::Db> db_;
  Clock clock_;
  std::uint64_t max_queued_;
  std::chrono::seconds retention_;
  std::uint64_t max_finished_;
  std::uint32_t max_requeues_;
  RequestIdGenerator ids_;

  // Hash of the four fields of every unfinished pin -> its request id. Only a hash: a hit is
  // confirmed against the row, so the pins themselves are not held twice in memory.
  std::unordered_multimap<std::uint64_t, RequestId> unfinished_;
  Counts counts_;
  std::int64_t next_seq_ = 1;
  std::int64_t last_report_id_ = 0;
};

}  // namespace journal
