/*
 * Keeps a queue of pins, their results and an outbox of reports in SQLite, next to in-memory
 * counts, a next sequence number and a hash index of unfinished pins. A pin goes from accept()
 * through take_next() to mark_pinned(), mark_failed(), requeue() or release(); record_check() can
 * send a pinned one back to the queue. open() checks the file before it writes, then upgrades it,
 * settles interrupted runs and fills the in-memory state with reload(). The methods change the
 * table first and the memory after it, so both must move together. Free functions read pins and
 * reports through a bare connection.
 */
#include "journal/store.h"

#include <algorithm>
#include <functional>
#include <set>

#include "common/debug_text.h"

namespace journal {

namespace {

using sqlite::Stmt;

// 1: the first journal. 2: pins.next_attempt, and report state 3 (rejected). 3: pins.checked,
// pin state 4 (removed).
constexpr int kSchemaVersion = 3;

// SQLite's default interval of automatic checkpoints, in pages of the log.
constexpr int kAutocheckpointFrames = 1000;

// kApplicationId in decimal (the journal's tests read it back).
constexpr const char* kMarkJournal = "PRAGMA application_id = 1349086794";

// The tables of a journal written before journals carried the mark.
const std::set<std::string> kUnmarkedJournalTables = {"outbox", "pins"};

// Ends the errors for a file that is not a journal. It holds because check_identity() runs before
// the first statement that writes, so keep writes out of the steps ahead of it.
constexpr const char* kUnchanged = ": nothing in it was changed";

// A pin has a seq exactly while it is queued (0) or pinning (1); pinned (2), failed (3) and
// removed (4) rows have NULL there. The partial indexes and the prune statements rely on this, so
// a change of state must set or clear seq with it. next_attempt is set only on a pinning row that
// waits. AUTOINCREMENT keeps an outbox id from being used again after its row is deleted, so a
// reader that pages by id does not pass over a new report.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS pins(
  request_id BLOB PRIMARY KEY,
  pin_id TEXT NOT NULL,
  bucket TEXT NOT NULL,
  object TEXT NOT NULL,
  pubkey TEXT NOT NULL,
  created INTEGER NOT NULL,
  updated INTEGER NOT NULL,
  state INTEGER NOT NULL,
  runs INTEGER NOT NULL,
  retries INTEGER NOT NULL,
  error TEXT NOT NULL,
  file_id TEXT NOT NULL,
  leafs INTEGER NOT NULL,
  report INTEGER NOT NULL,
  seq INTEGER,
  next_attempt INTEGER,
  checked INTEGER
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS outbox(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  request_id BLOB NOT NULL,
  payload BLOB NOT NULL
);
)sql";

// Created once the tables of an earlier schema have their new columns.
constexpr const char* kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS pins_queue ON pins(state, seq) WHERE seq IS NOT NULL;
CREATE INDEX IF NOT EXISTS pins_state ON pins(state, request_id);
CREATE INDEX IF NOT EXISTS pins_pin_id ON pins(pin_id, request_id);
CREATE INDEX IF NOT EXISTS pins_finished ON pins(updated) WHERE seq IS NULL;
CREATE INDEX IF NOT EXISTS pins_recheck ON pins(coalesce(checked, updated)) WHERE state = 2;
CREATE INDEX IF NOT EXISTS pins_file_id ON pins(file_id) WHERE file_id <> '';
)sql";

// The columns of a PinRecord, in read_record's order.
#define JOURNAL_PIN_COLUMNS                                                                     \
  "request_id, pin_id, bucket, object, pubkey, created, updated, state, runs, retries, error, " \
  "file_id, leafs, report, next_attempt, checked"

// Status lists: one query per state, merged; `before` is an exclusive request id bound.
constexpr const char* kListByState = "SELECT " JOURNAL_PIN_COLUMNS
                                     " FROM pins WHERE state = ?1 AND request_id < ?2 "
                                     "ORDER BY request_id DESC LIMIT ?3";
// The pin id is ?4, which leaves ?1 to ?3 with the same meaning as in kListByState: read_pins()
// binds those once for either statement.
constexpr const char* kListByPinId = "SELECT " JOURNAL_PIN_COLUMNS
                                     " FROM pins WHERE state = ?1 AND request_id < ?2 AND "
                                     "pin_id = ?4 ORDER BY request_id DESC LIMIT ?3";
// The counts have no LIMIT, as they tell how many pins match and not how many a page holds.
// Without a limit to bind, the pin id is ?3 in the second one, not ?4 as in the list.
constexpr const char* kCountByState =
    "SELECT count(*) FROM pins WHERE state = ?1 AND request_id < ?2";
constexpr const char* kCountByPinId =
    "SELECT count(*) FROM pins WHERE state = ?1 AND request_id < ?2 AND pin_id = ?3";

// Rounds down, also for times before the epoch: 1999.6 ms becomes 1999 and -0.5 ms becomes -1.
// Times lose their part below a millisecond here, so a time read back can be earlier than the one
// that was stored.
std::int64_t ms_of(Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Time time_of(std::int64_t ms) {
  return Time(std::chrono::milliseconds(ms));
}

// Mixes the hashes of the four fields in a fixed order, so the same text in another field gives
// another input to the mix. Two different pins can still share a value: accept() compares the
// stored fields and index_remove() the request id before they act on a match. The value lives in
// memory only; std::hash may differ between builds, so it must not be stored.
std::uint64_t key_hash(const NewPin& pin) {
  std::hash<std::string_view> h;
  std::uint64_t seed = 0;
  for (std::string_view part : {std::string_view(pin.pin_id), std::string_view(pin.bucket),
                                std::string_view(pin.object), std::string_view(pin.pubkey)}) {
    seed ^= h(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

Stmt& bind_id(Stmt& q, int index, const RequestId& id) {
  return q.bind(index, std::span<const std::uint8_t>(id.bytes()));
}

// Turns a blob of the wrong size into a corrupt error, so a damaged row stops the read instead of
// passing as some other id.
Result<RequestId> read_id(const Stmt& q, int col) {
  auto id = RequestId::from_bytes(q.column_bytes(col));
  if (!id)
    return common::unexpected(Error(ErrorCode::corrupt, "a stored request id is not 16 bytes"));
  return *id;
}

// The range check comes before the cast, so a number outside 0 to 4 never becomes a PinState. A
// new state needs the upper bound raised here, a case in count_in() and a look at the state
// numbers written out in the SQL.
Result<PinState> read_state(const Stmt& q, int col) {
  const std::int64_t v = q.column_int(col);
  if (v < 0 || v > 4)
    return common::unexpected(Error(ErrorCode::corrupt, "stored pin state " + std::to_string(v)));
  return static_cast<PinState>(v);
}

// The count of one state, in counts or in const counts.
template <class C>
auto& count_in(C& c, PinState s) {
  // There is no default, so a compiler that warns about unhandled enumerators can point here when
  // a state is added. The removed count is returned after the switch to give every path a result.
  switch (s) {
    case PinState::queued:
      return c.queued;
    case PinState::pinning:
      return c.pinning;
    case PinState::pinned:
      return c.pinned;
    case PinState::failed:
      return c.failed;
    case PinState::removed:
      break;
  }
  return c.removed;
}

// Clamps instead of failing: -1 reads as 0 and 5000000000 as 4294967295. A plain cast would wrap
// such values to unrelated numbers.
std::uint32_t read_u32(const Stmt& q, int col) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(q.column_int(col), 0, UINT32_MAX));
}

// Reads by position, so the numbers here and the order in JOURNAL_PIN_COLUMNS must change
// together. A bad id, state or report state fails the whole record, while a negative leaf count
// reads as 0. The last two columns may be NULL, which leaves their optional fields empty.
Result<PinRecord> read_record(const Stmt& q) {
  PinRecord r;
  PIN_TRY_ASSIGN(r.request_id, read_id(q, 0));
  r.pin = NewPin{q.column_text(1), q.column_text(2), q.column_text(3), q.column_text(4)};
  r.created = time_of(q.column_int(5));
  r.updated = time_of(q.column_int(6));
  PIN_TRY_ASSIGN(r.state, read_state(q, 7));
  r.runs = read_u32(q, 8);
  r.retry_count = read_u32(q, 9);
  r.error = q.column_text(10);
  r.file_id = q.column_text(11);
  r.leafs = static_cast<std::uint64_t>(std::max<std::int64_t>(q.column_int(12), 0));
  const std::int64_t report = q.column_int(13);
  if (report < 0 || report > 3)
    return common::unexpected(
        Error(ErrorCode::corrupt, "stored report state " + std::to_string(report)));
  r.report = static_cast<ReportState>(report);
  if (!q.column_is_null(14)) r.next_attempt = time_of(q.column_int(14));
  if (!q.column_is_null(15)) r.checked = time_of(q.column_int(15));
  return r;
}

}  // namespace

// What row_for_change() saw before the update: the state tells which count to lower, and the pin's
// fields give the hash under which index_remove() finds it.
struct Store::Row {
  PinState state;
  NewPin pin;
};

// Leaves the database untouched and the counts unread. open() is the way to a usable store, since
// init() and reload() must have run before the other methods can rely on the counts and next_seq_.
Store::Store(std::unique_ptr<sqlite::Db> db, const Options& options)
    : db_(std::move(db)),
      clock_(options.clock),
      max_queued_(options.max_queued),
      retention_(options.retention),
      max_finished_(options.max_finished),
      max_requeues_(options.max_requeues) {}

Result<std::unique_ptr<Store>> Store::open(std::unique_ptr<sqlite::Db> db, const Options& options,
                                           OpenReport& report) {
  std::unique_ptr<Store> store(new Store(std::move(db), options));
  // Both only read: a file that is not ours, or is damaged, is left as it was.
  PIN_TRY(store->check_identity());
  // Comes after the identity check, so a foreign database is reported as foreign and is not read
  // through page by page first.
  PIN_TRY(store->check_pages());
  if (!options.state_dir.empty()) {
    PIN_TRY_ASSIGN(auto mode, store->db_->prepare("PRAGMA journal_mode=WAL"));
    PIN_TRY_ASSIGN(bool row, mode.step());
    const std::string got = row ? mode.column_text(0) : std::string();
    if (got != "wal")
      return common::unexpected(Error(
          ErrorCode::storage, "the journal cannot use WAL mode (SQLite chose \"" + got + "\")"));
    store->db_->track_wal(kAutocheckpointFrames);
  }
  PIN_TRY(store->db_->exec(options.sync == Sync::full ? "PRAGMA synchronous=FULL"
                                                      : "PRAGMA synchronous=NORMAL"));
  // Runs last, so the schema changes and the recovery are already written with the chosen journal
  // and sync modes.
  PIN_TRY(store->init(report));
  return store;
}

namespace {

// What a failed read of the database header or schema says about the file: a file SQLite
// cannot read at all is not a journal; a damaged one is damaged; anything else (a full or
// failing disk) is a storage error as usual.
Error damaged(std::string_view problem) {
  return Error(ErrorCode::corrupt, "is damaged (" + common::escaped_controls(problem) +
                                       "): the node does not start on it; recover its pins as "
                                       "\"Recovering a damaged journal\" in the README says");
}

// Asks about "not a database" before damage, because the two lead to different advice: the first
// file is someone else's, the second a journal to recover. Other errors pass through with their
// own code.
Error open_error(const Error& e) {
  if (sqlite::is_not_a_database(e.sqlite_code))
    return Error(ErrorCode::foreign, "is not a database (" + e.message + ")" + kUnchanged);
  if (sqlite::is_damage(e.sqlite_code)) return damaged(e.message);
  return e;
}

Result<std::int64_t> int_pragma(sqlite::Db& db, const char* sql) {
  auto q = db.prepare(sql);
  if (!q) return common::unexpected(open_error(Error(std::move(q).error())));
  auto row = q->step();
  if (!row) return common::unexpected(open_error(Error(std::move(row).error())));
  return *row ? q->column_int(0) : 0;
}

}  // namespace

// Accepts a file that carries the mark at once. Without a mark it must have no tables at all, or
// exactly outbox and pins with a version of at least 1. A file with pins, outbox and a third table
// is therefore refused, and so is one with another program's application id, even when it is
// empty.
Result<void> Store::check_identity() {
  PIN_TRY_ASSIGN(const std::int64_t mark, int_pragma(*db_, "PRAGMA application_id"));
  PIN_TRY_ASSIGN(const std::int64_t version, int_pragma(*db_, "PRAGMA user_version"));
  if (mark == kApplicationId) return {};
  std::set<std::string> tables;
  {
    // In LIKE a bare underscore matches any character, so it is escaped to leave out just the
    // names that begin with sqlite_. SQLite adds sqlite_sequence for the AUTOINCREMENT of outbox;
    // counted here, it would make an unmarked journal fail the comparison of table names.
    auto q = db_->prepare(
        "SELECT name FROM sqlite_schema WHERE type = 'table' AND "
        "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    if (!q) return common::unexpected(open_error(Error(std::move(q).error())));
    for (;;) {
      auto row = q->step();
      if (!row) return common::unexpected(open_error(Error(std::move(row).error())));
      if (!*row) break;
      tables.insert(q->column_text(0));
    }
  }
  // Unmarked: a new, empty database, or a journal of an earlier version (marked from now on).
  if (mark == 0 && (tables.empty() || (version >= 1 && tables == kUnmarkedJournalTables)))
    return {};
  // Names the tables found, in sorted order, to help the reader see which program the file belongs
  // to. With no tables, that part is left out and the application id stands alone.
  std::string names;
  for (const auto& t : tables) names += (names.empty() ? "" : ", ") + common::quoted_debug(t);
  return common::unexpected(
      Error(ErrorCode::foreign, "is not a pin-node journal (" +
                                    (names.empty() ? std::string() : "tables " + names + ", ") +
                                    "application_id " + std::to_string(mark) + ")" + kUnchanged));
}

Result<void> Store::check_pages() {
  // quick_check reads every page and checks each B-tree, without matching the indexes against
  // their tables (which integrity_check would do, at several times the cost). The argument:
  // stop at the first problem.
  auto q = db_->prepare("PRAGMA quick_check(1)");
  if (!q) return common::unexpected(open_error(Error(std::move(q).error())));
  auto row = q->step();
  if (!row) return common::unexpected(open_error(Error(std::move(row).error())));
  std::string first = *row ? q->column_text(0) : std::string("ok");
  if (first == "ok") return {};
  // The first problem comes after a line that names the database.
  constexpr std::string_view kHeader = "*** in database main ***\n";
  // Dropping the header line leaves the message with the problem itself, which damaged() then
  // escapes, so line breaks in it do not reach the error as they are.
  if (first.rfind(kHeader, 0) == 0) first.erase(0, kHeader.size());
  return common::unexpected(damaged("quick_check: " + first));
}

// Brings a journal to the current schema and settles what the last process left running. The
// version is checked before the transaction begins, so a journal from a newer schema is refused
// without a change to its tables.
Result<void> Store::init(OpenReport& report) {
  PIN_TRY_ASSIGN(auto version_q, db_->prepare("PRAGMA user_version"));
  PIN_TRY_ASSIGN(bool has_version, version_q.step());
  const std::int64_t version = has_version ? version_q.column_int(0) : 0;
  if (version > kSchemaVersion) {
    return common::unexpected(
        Error(ErrorCode::storage, "the journal was written by a newer pin-node (schema " +
                                      std::to_string(version) + ", this one knows " +
                                      std::to_string(kSchemaVersion) + ")"));
  }
  {
    // Tables, columns, version, mark and recovery commit together. If a step fails, the old
    // version number stays with the old columns and the next open starts the upgrade from the same
    // point. Split up, a column could exist under a version that asks for it again, and ALTER
    // TABLE would fail on the duplicate.
    PIN_TRY_ASSIGN(auto tx, db_->begin());
    PIN_TRY(db_->exec(kSchema));
    // A journal of an earlier schema gains the columns: its rows have no attempt waiting and
    // were never checked.
    if (version == 1) PIN_TRY(db_->exec("ALTER TABLE pins ADD COLUMN next_attempt INTEGER"));
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so older ones get their
    // columns here. Version 1 runs both ALTER statements and version 2 only this one. Version 0
    // runs neither, as its tables were just created in full.
    if (version == 1 || version == 2)
      PIN_TRY(db_->exec("ALTER TABLE pins ADD COLUMN checked INTEGER"));
    PIN_TRY(db_->exec(kIndexes));
    PIN_TRY(db_->exec("PRAGMA user_version = 3"));
    PIN_TRY(db_->exec(kMarkJournal));
    PIN_TRY_ASSIGN(report, recover_interrupted());
    PIN_TRY(tx.commit());
  }
  // The recovery changes rows without touching the counts, so they are read afterwards, once the
  // commit has made the rows final.
  return reload();
}

std::int64_t Store::now_ms() const {
  return ms_of(clock_ ? clock_() : std::chrono::system_clock::now());
}

std::uint64_t& Store::count_of(PinState s) {
  return count_in(counts_, s);
}

// Settles the pins that were in state pinning when the last process ended. It collects them first
// and updates them after the query is closed, because the updates change the very state the query
// selects by. The in-memory counts are left alone: init() calls reload() afterwards.
Result<OpenReport> Store::recover_interrupted() {
  struct Interrupted {
    RequestId id;
    std::uint32_t retries;
    bool waiting;  // between two attempts, not running one
  };
  std::vector<Interrupted> found;
  {
    PIN_TRY_ASSIGN(auto q, db_->prepare("SELECT request_id, retries, next_attempt IS NOT NULL "
                                        "FROM pins WHERE state = 1"));
    for (;;) {
      PIN_TRY_ASSIGN(bool row, q.step());
      if (!row) break;
      PIN_TRY_ASSIGN(RequestId id, read_id(q, 0));
      found.push_back({id, read_u32(q, 1), q.column_int(2) != 0});
    }
  }
  OpenReport report;
  const std::int64_t now = now_ms();
  for (const auto& pin : found) {
    if (pin.waiting) {
      // It ran nothing when the node died, so it cannot have brought it down: back at its old
      // place with its run not counted, as after a graceful stop.
      PIN_TRY_ASSIGN(auto q, db_->prepare("UPDATE pins SET state = 0, runs = max(runs - 1, 0), "
                                          "next_attempt = NULL, updated = ?2 "
                                          "WHERE request_id = ?1"));
      bind_id(q, 1, pin.id).bind(2, now);
      PIN_TRY(q.run());
      continue;
    }
    // The run that was going on counts as a failed run, as if its attempt had failed: a pin
    // that brings the node down cannot make it crash forever.
    if (pin.retries < max_requeues_) {
      // Back at its old place in the queue: it was at the front when it started.
      PIN_TRY_ASSIGN(auto q, db_->prepare("UPDATE pins SET state = 0, retries = retries + 1, "
                                          "error = ?2, updated = ?3 WHERE request_id = ?1"));
      bind_id(q, 1, pin.id).bind_text(2, kInterruptedText).bind(3, now);
      PIN_TRY(q.run());
      ++report.requeued;
    } else {
      PIN_TRY_ASSIGN(auto q, db_->prepare("UPDATE pins SET state = 3, error = ?2, seq = NULL, "
                                          "updated = ?3 WHERE request_id = ?1"));
      bind_id(q, 1, pin.id).bind_text(2, kInterruptedText).bind(3, now);
      PIN_TRY(q.run());
      ++report.failed;
    }
  }
  return report;
}

// Rebuilds all in-memory state from the tables, so it can also bring the two back in line after a
// rollback. It must run outside a half-done change, as it takes whatever the connection sees as
// the truth.
Result<void> Store::reload() {
  // The reset is needed because GROUP BY returns no row for a state without pins; an old count of
  // such a state would otherwise stay.
  counts_ = {};
  unfinished_.clear();
  {
    PIN_TRY_ASSIGN(auto q, db_->prepare("SELECT state, count(*) FROM pins GROUP BY state"));
    for (;;) {
      PIN_TRY_ASSIGN(bool row, q.step());
      if (!row) break;
      PIN_TRY_ASSIGN(PinState s, read_state(q, 0));
      count_of(s) = static_cast<std::uint64_t>(q.column_int(1));
    }
  }
  {
    // max() over no rows is NULL, so coalesce makes an empty outbox give 0.
    PIN_TRY_ASSIGN(auto q, db_->prepare("SELECT count(*), coalesce(max(id), 0) FROM outbox"));
    PIN_TRY(q.step());
    counts_.reports_pending = static_cast<std::uint64_t>(q.column_int(0));
    last_report_id_ = q.column_int(1);
  }
  {
    PIN_TRY_ASSIGN(auto q, db_->prepare("SELECT coalesce(max(seq), 0) FROM pins "
                                        "WHERE seq IS NOT NULL"));
    PIN_TRY(q.step());
    // One past the highest place in use: with seq 4 and 9 the next is 10, and with no unfinished
    // pins it is 1. Finished pins hold no seq, so a number given out again after a restart cannot
    // collide with theirs.
    next_seq_ = q.column_int(0) + 1;
  }
  {
    PIN_TRY_ASSIGN(auto q, db_->prepare("SELECT request_id, pin_id, bucket, object, pubkey "
                                        "FROM pins WHERE seq IS NOT NULL"));
    // Uses the counts read above to size the index for queued and pinning pins together, the same
    // rows this query returns.
    unfinished_.reserve(counts_.queued + counts_.pinning);
    for (;;) {
      PIN_TRY_ASSIGN(bool row, q.step());
      if (!row) break;
      PIN_TRY_ASSIGN(RequestId id, read_id(q, 0));
      const NewPin pin{q.column_text(1), q.column_text(2), q.column_text(3), q.column_text(4)};
      unfinished_.emplace(key_hash(pin), id);
    }
  }
  return {};
}

// Lets a caller join several changes into one commit. The counts, next_seq_ and the index change
// as each method succeeds, not at the commit, so after a rollback they are ahead of the tables
// until reload() runs.
Result<sqlite::Db::Transaction> Store::begin() {
  PIN_TRY_ASSIGN(auto tx, db_->begin());
  return tx;
}

// Looks for a duplicate before it checks for room, so a repeat of a queued request gets its
// existing id even when the queue is full. The index holds running pins too, which is why a hit on
// the hash alone does not decide it.
Result<Accepted> Store::accept(const NewPin& pin) {
  const std::uint64_t hash = key_hash(pin);
  auto [first, last] = unfinished_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    // Same hash: confirm against the row (one lookup by key, only on a hit). Only a queued pin
    // stands for the new request: one already running may have read the files before they
    // changed, so the request publishes them again.
    PIN_TRY_ASSIGN(auto q, db_->prepare("SELECT pin_id, bucket, object, pubkey, state FROM pins "
                                        "WHERE request_id = ?1"));
    bind_id(q, 1, it->second);
    PIN_TRY_ASSIGN(bool row, q.step());
    if (row && q.column_int(4) == static_cast<std::int64_t>(PinState::queued) &&
        q.column_text(0) == pin.pin_id && q.column_text(1) == pin.bucket &&
        q.column_text(2) == pin.object && q.column_text(3) == pin.pubkey) {
      return Accepted{Accepted::Kind::duplicate, it->second};
    }
  }
  // Running pins take up room as well: with a limit of 100, 98 queued and 2 pinning, a new pin is
  // refused. Finished pins do not count.
  if (counts_.queued + counts_.pinning >= max_queued_) return Accepted{Accepted::Kind::full, {}};

  const RequestId id = ids_.next(now_ms());
  PIN_TRY_ASSIGN(
      auto q, db_->prepare("INSERT INTO pins(request_id, pin_id, bucket, object, pubkey, created, "
                           "updated, state, runs, retries, error, file_id, leafs, report, seq) "
                           "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?6, 0, 0, 0, '', '', 0, 0, ?7)"));
  bind_id(q, 1, id).bind_text(2, pin.pin_id).bind_text(3, pin.bucket).bind_text(4, pin.object);
  // created and updated both take the time held in the id, not a second reading of the clock. That
  // ties created to the id, which lets read_pins() turn a time filter into a bound on request ids.
  q.bind_text(5, pin.pubkey).bind(6, id.unix_ms()).bind(7, next_seq_);
  PIN_TRY(q.run());
  // Memory changes only after the insert has worked, so a failed insert leaves the next place, the
  // index and the count as they were.
  ++next_seq_;
  unfinished_.emplace(hash, id);
  ++counts_.queued;
  return Accepted{Accepted::Kind::queued, id};
}

// The common guard of the state changes: it gives not_found for an unknown id and invalid_state
// when the pin is not in one of the allowed states. Callers lower a count after it, and this check
// is what keeps that count from dropping for a pin it never included. `change` is a verb phrase
// that fits between "cannot" and "pin".
Result<Store::Row> Store::row_for_change(const RequestId& id,
                                         std::initializer_list<PinState> allowed,
                                         std::string_view change) {
  PIN_TRY_ASSIGN(auto q, db_->prepare("SELECT state, pin_id, bucket, object, pubkey FROM pins "
                                      "WHERE request_id = ?1"));
  bind_id(q, 1, id);
  PIN_TRY_ASSIGN(bool row, q.step());
  if (!row)
    return common::unexpected(
        Error(ErrorCode::not_found, "no pin with request id " + id.to_string()));
  PIN_TRY_ASSIGN(PinState state, read_state(q, 0));
  if (std::find(allowed.begin(), allowed.end(), state) == allowed.end()) {
    return common::unexpected(
        Error(ErrorCode::invalid_state, "cannot " + std::string(change) + " pin " + id.to_string() +
                                            ": it is " + std::string(to_string(state))));
  }
  return Row{state, NewPin{q.column_text(1), q.column_text(2), q.column_text(3), q.column_text(4)}};
}

// Several ids can sit under one hash, for instance a running pin and a newer queued one for the
// same object, so the id decides which entry goes. Erasing by key would drop both, and accept()
// would then miss the queued one. An id that is not there is ignored.
void Store::index_remove(const NewPin& pin, const RequestId& id) {
  auto [first, last] = unfinished_.equal_range(key_hash(pin));
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      unfinished_.erase(it);
      return;
    }
  }
}

// Picks the queued pin with the lowest seq and starts it; an empty result means nothing is queued.
// The query is closed before mark_pinning() updates the same row.
Result<std::optional<QueuedPin>> Store::take_next() {
  std::optional<RequestId> front;
  {
    PIN_TRY_ASSIGN(auto q, db_->prepare("SELECT request_id FROM pins WHERE seq IS NOT NULL AND "
                                        "state = 0 ORDER BY seq LIMIT 1"));
    PIN_TRY_ASSIGN(bool row, q.step());
    if (!row) return std::optional<QueuedPin>();
    PIN_TRY_ASSIGN(front, read_id(q, 0));
  }
  PIN_TRY_ASSIGN(QueuedPin pin, mark_pinning(*front));
  return std::optional<QueuedPin>(std::move(pin));
}

// Counts the run when it starts, not when it ends, so a run cut short by a crash is already in the
// number. seq stays, which is how release() and the recovery can put the pin back at its old
// place.
Result<QueuedPin> Store::mark_pinning(const RequestId& id) {
  PIN_TRY_ASSIGN(Row row, row_for_change(id, {PinState::queued}, "start"));
  PIN_TRY_ASSIGN(auto q, db_->prepare("UPDATE pins SET state = 1, runs = runs + 1, updated = ?2, "
                                      "next_attempt = NULL WHERE request_id = ?1 "
                                      "RETURNING created, runs, retries, error"));
  bind_id(q, 1, id).bind(2, now_ms());
  PIN_TRY(q.step());
  // RETURNING gives the values after the update, so a pin that starts for the first time has runs
  // 1 here. They are read before run() takes the statement past its row.
  QueuedPin pin{id,
                std::move(row.pin),
                time_of(q.column_int(0)),
                read_u32(q, 1),
                read_u32(q, 2),
                q.column_text(3)};
  PIN_TRY(q.run());
  --counts_.queued;
  ++counts_.pinning;
  return pin;
}

// Sends a running pin to the back: with next_seq_ at 12 it gets 12, behind everything queued
// before. The index needs no change, since the pin stays unfinished under the same fields.
Result<void> Store::requeue(const RequestId& id, std::string_view error) {
  PIN_TRY(row_for_change(id, {PinState::pinning}, "requeue"));
  PIN_TRY_ASSIGN(auto q, db_->prepare("UPDATE pins SET state = 0, retries = retries + 1, "
                                      "error = ?2, seq = ?3, updated = ?4, next_attempt = NULL "
                                      "WHERE request_id = ?1"));
  bind_id(q, 1, id).bind_text(2, error).bind(3, next_seq_).bind(4, now_ms());
  PIN_TRY(q.run());
  ++next_seq_;
  --counts_.pinning;
  ++counts_.queued;
  return {};
}

// Stores the result and its report with two statements and opens no transaction itself; a caller
// that holds one from begin() makes them land together. Report state 1 stands for the outbox row
// added here, and mark_sent() later replaces it.
Result<void> Store::mark_pinned(const RequestId& id, const std::string& file_id,
                                std::uint64_t leafs, const std::vector<std::uint8_t>& report) {
  PIN_TRY_ASSIGN(Row row, row_for_change(id, {PinState::pinning}, "mark pinned"));
  {
    PIN_TRY_ASSIGN(auto q, db_->prepare("UPDATE pins SET state = 2, error = '', file_id = ?2, "
                                        "leafs = ?3, report = 1, seq = NULL, updated = ?4, "
                                        "next_attempt = NULL, checked = NULL "
                                        "WHERE request_id = ?1"));
    bind_id(q, 1, id).bind_text(2, file_id).bind(3, static_cast<std::int64_t>(leafs));
    q.bind(4, now_ms());
    PIN_TRY(q.run());
  }
  {
    PIN_TRY_ASSIGN(auto q, db_->prepare("INSERT INTO outbox(request_id, payload) VALUES(?1, ?2)"));
    bind_id(q, 1, id).bind(2, report);
    PIN_TRY(q.run());
  }
  last_report_id_ = db_->last_insert_rowid();
  // From here on a new request for the same object is accepted as a pin of its own.
  index_remove(row.pin, id);
  --counts_.pinning;
  ++counts_.pinned;
  ++counts_.reports_pending;
  return {};
}

Result<void> Store::mark_failed(const RequestId& id, std::string_view reason) {
  PIN_TRY_ASSIGN(Row row, row_for_change(id, {PinState::queued, PinState::pinning}, "fail"));
  PIN_TRY_ASSIGN(auto q, db_->prepare("UPDATE pins SET state = 3, error = ?2, seq = NULL, "
                                      "updated = ?3, next_attempt = NULL WHERE request_id = ?1"));
  bind_id(q, 1, id).bind_text(2, reason).bind(3, now_ms());
  PIN_TRY(q.run());
  index_remove(row.pin, id);
  // The pin may come from the queue or from a run, so the count to lower is that of the state read
  // before the update.
  --count_of(row.state);
  ++counts_.failed;
  return {};
}

// Undoes a start: a pin begun as run 3 goes back to 2 runs with its retries unchanged. As seq is
// kept, it is ahead of pins that were queued after it. max() keeps runs from going below 0.
Result<void> Store::release(const RequestId& id) {
  PIN_TRY(row_for_change(id, {PinState::pinning}, "release"));
  // The interrupted run does not count: runs goes back, the retry count stays.
  PIN_TRY_ASSIGN(auto q, db_->prepare("UPDATE pins SET state = 0, runs = max(runs - 1, 0), "
                                      "updated = ?2, next_attempt = NULL WHERE request_id = ?1"));
  bind_id(q, 1, id).bind(2, now_ms());
  PIN_TRY(q.run());
  --counts_.pinning;
  ++counts_.queued;
  return {};
}

// The pin stays pinning and no count moves. A time marks it as waiting, which
// recover_interrupted() takes to mean that nothing was running. Pass no time when the attempt
// begins, or a crash during it would not count as a failed run. Without an error the stored text
// stays, through coalesce.
Result<void> Store::set_next_attempt(const RequestId& id, std::optional<Time> next_attempt,
                                     std::optional<std::string_view> error) {
  PIN_TRY(row_for_change(id, {PinState::pinning}, "schedule an attempt of"));
  PIN_TRY_ASSIGN(auto q, db_->prepare("UPDATE pins SET next_attempt = ?2, "
                                      "error = coalesce(?3, error), updated = ?4 "
                                      "WHERE request_id = ?1"));
  bind_id(q, 1, id);
  if (next_attempt) {
    q.bind(2, ms_of(*next_attempt));
  } else {
    q.bind_null(2);
  }
  if (error) {
    q.bind_text(3, *error);
  } else {
    q.bind_null(3);
  }
  q.bind(4, now_ms());
  PIN_TRY(q.run());
  return {};
}

Result<std::uint64_t> Store::mark_removed(const std::string& file_id) {
  // The pinned pins of the record, and those a recheck found lost and queued again (they would
  // publish the path anew and bring the record back).
  struct Found {
    RequestId id;
    PinState state;
    NewPin pin;
  };
  std::vector<Found> found;
  {
    // Repeating file_id <> '' from the definition of pins_file_id is what lets SQLite use that
    // partial index. A running pin (state 1) with this file id is not selected and goes on. The
    // rows are gathered first, because the updates below change the state being selected on.
    PIN_TRY_ASSIGN(auto q, db_->prepare("SELECT request_id, state, pin_id, bucket, object, pubkey "
                                        "FROM pins WHERE file_id = ?1 AND file_id <> '' AND "
                                        "state IN (0, 2)"));
    q.bind_text(1, file_id);
    for (;;) {
      PIN_TRY_ASSIGN(bool row, q.step());
      if (!row) break;
      PIN_TRY_ASSIGN(RequestId id, read_id(q, 0));
      PIN_TRY_ASSIGN(PinState state, read_state(q, 1));
      found.push_back(
          {id, state,
           NewPin{q.column_text(2), q.column_text(3), q.column_text(4), q.column_text(5)}});
    }
  }
  const std::int64_t now = now_ms();
  for (const Found& f : found) {
    PIN_TRY_ASSIGN(auto q, db_->prepare("UPDATE pins SET state = 4, error = '', seq = NULL, "
                                        "next_attempt = NULL, updated = ?2 WHERE request_id = ?1"));
    bind_id(q, 1, f.id).bind(2, now);
    PIN_TRY(q.run());
    // Only unfinished pins are in the index, so a pinned one has no entry to remove. The count is
    // lowered by the state found before the update.
    if (f.state == PinState::queued) index_remove(f.pin, f.id);
    --count_of(f.state);
    ++counts_.removed;
  }
  return static_cast<std::uint64_t>(found.size());
}

// Lists pinned pins last checked before a given time, oldest first; one never checked counts from
// its last update. To page, pass the last entry as `after`. The id breaks ties: with A and B both
// at 100 and a limit of 1, the first page gives A, and asking past (100, A) gives B. Comparing
// times alone would skip B.
Result<std::vector<PinToCheck>> Store::due_for_check(Time last_before,
                                                     const std::optional<PinToCheck>& after,
                                                     std::size_t limit) {
  // Walks the partial index pins_recheck in its order.
  constexpr const char* kFirst =
      "SELECT request_id, file_id, coalesce(checked, updated) FROM pins WHERE state = 2 AND "
      "coalesce(checked, updated) < ?1 ORDER BY coalesce(checked, updated), request_id LIMIT ?2";
  constexpr const char* kAfter =
      "SELECT request_id, file_id, coalesce(checked, updated) FROM pins WHERE state = 2 AND "
      "coalesce(checked, updated) < ?1 AND (coalesce(checked, updated), request_id) > (?3, ?4) "
      "ORDER BY coalesce(checked, updated), request_id LIMIT ?2";
  PIN_TRY_ASSIGN(auto q, db_->prepare(after ? kAfter : kFirst));
  q.bind(1, ms_of(last_before));
  // The limit is cut to what a signed 64-bit value holds, because a negative LIMIT means no limit
  // in SQLite.
  q.bind(2, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  if (after) {
    q.bind(3, ms_of(after->since));
    bind_id(q, 4, after->request_id);
  }
  std::vector<PinToCheck> out;
  for (;;) {
    PIN_TRY_ASSIGN(bool row, q.step());
    if (!row) break;
    PIN_TRY_ASSIGN(RequestId id, read_id(q, 0));
    out.push_back(PinToCheck{id, q.column_text(1), time_of(q.column_int(2))});
  }
  return out;
}

// Returns false when the pin is no longer pinned, so a check that ran alongside a delete changes
// nothing. The state test is part of the UPDATE itself, with no separate read before it. Any
// outcome but ok queues the pin again.
Result<bool> Store::record_check(const RequestId& id, CheckOutcome outcome,
                                 std::string_view lost_error) {
  if (outcome == CheckOutcome::ok) {
    PIN_TRY_ASSIGN(auto q, db_->prepare("UPDATE pins SET checked = ?2 "
                                        "WHERE request_id = ?1 AND state = 2"));
    bind_id(q, 1, id).bind(2, now_ms());
    PIN_TRY(q.run());
    return db_->changes() > 0;
  }
  // Queued again at the back as a new run of the same request: its runs and retries start over,
  // the published id stays (a delete of that record still finds it).
  PIN_TRY_ASSIGN(auto q,
                 db_->prepare("UPDATE pins SET state = 0, runs = 0, retries = 0, error = ?2, "
                              "seq = ?3, updated = ?4, next_attempt = NULL, checked = NULL, "
                              "report = CASE report WHEN 1 THEN 1 ELSE 0 END "
                              "WHERE request_id = ?1 AND state = 2 "
                              "RETURNING pin_id, bucket, object, pubkey"));
  // Report state 1 survives the requeue because the outbox row of the earlier result still waits
  // to be sent; the other report states start again at 0. Clearing checked makes a later success
  // count from its own time.
  bind_id(q, 1, id).bind_text(2, lost_error).bind(3, next_seq_).bind(4, now_ms());
  PIN_TRY_ASSIGN(bool row, q.step());
  if (!row) return false;  // no longer pinned: removed or pruned meanwhile
  const NewPin pin{q.column_text(0), q.column_text(1), q.column_text(2), q.column_text(3)};
  PIN_TRY(q.run());
  ++next_seq_;
  // Back in the index, the pin can again stand for a new request with the same fields in accept().
  unfinished_.emplace(key_hash(pin), id);
  --counts_.pinned;
  ++counts_.queued;
  return true;
}

// Returns the queued pins in the order take_next() would start them, without changing any. Running
// ones are left out, although they too have a seq.
Result<std::vector<QueuedPin>> Store::unfinished() {
  PIN_TRY_ASSIGN(auto q,
                 db_->prepare("SELECT request_id, pin_id, bucket, object, pubkey, created, runs, "
                              "retries, error FROM pins WHERE seq IS NOT NULL AND state = 0 "
                              "ORDER BY seq"));
  std::vector<QueuedPin> out;
  out.reserve(counts_.queued);
  for (;;) {
    PIN_TRY_ASSIGN(bool row, q.step());
    if (!row) break;
    PIN_TRY_ASSIGN(RequestId id, read_id(q, 0));
    out.push_back(QueuedPin{
        id, NewPin{q.column_text(1), q.column_text(2), q.column_text(3), q.column_text(4)},
        time_of(q.column_int(5)), read_u32(q, 6), read_u32(q, 7), q.column_text(8)});
  }
  return out;
}

Result<std::vector<Report>> Store::reports_after(std::int64_t after_id, std::size_t limit) {
  return read_reports(*db_, after_id, limit);
}

// `after_id` is exclusive and the order ascending, so passing the last id received gives the next
// page and 0 starts from the beginning. It only reads: a report stays in the outbox until
// mark_sent() deletes it.
Result<std::vector<Report>> read_reports(sqlite::Db& db, std::int64_t after_id, std::size_t limit) {
  PIN_TRY_ASSIGN(auto q, db.prepare("SELECT id, request_id, payload FROM outbox WHERE id > ?1 "
                                    "ORDER BY id LIMIT ?2"));
  q.bind(1, after_id).bind(2, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  std::vector<Report> out;
  for (;;) {
    PIN_TRY_ASSIGN(bool row, q.step());
    if (!row) break;
    PIN_TRY_ASSIGN(RequestId id, read_id(q, 1));
    out.push_back(Report{q.column_int(0), id, q.column_blob(2)});
  }
  return out;
}

// Deletes the outbox row first, since that row tells which pin the report belongs to. A second
// call for the same report finds nothing and returns not_found, which keeps reports_pending from
// being lowered twice.
Result<void> Store::mark_sent(std::int64_t report_id, ReportState outcome) {
  RequestId id;
  {
    PIN_TRY_ASSIGN(auto q, db_->prepare("DELETE FROM outbox WHERE id = ?1 RETURNING request_id"));
    q.bind(1, report_id);
    PIN_TRY_ASSIGN(bool row, q.step());
    if (!row)
      return common::unexpected(
          Error(ErrorCode::not_found, "no pending report " + std::to_string(report_id)));
    PIN_TRY_ASSIGN(id, read_id(q, 0));
    PIN_TRY(q.run());
  }
  // The pin may have been pruned meanwhile; the report was still delivered.
  PIN_TRY_ASSIGN(auto q, db_->prepare("UPDATE pins SET report = ?2 WHERE request_id = ?1"));
  bind_id(q, 1, id).bind(2, static_cast<std::int64_t>(outcome));
  PIN_TRY(q.run());
  --counts_.reports_pending;
  return {};
}

Result<std::optional<PinRecord>> Store::get(const RequestId& id) {
  return read_pin(*db_, id);
}

// An unknown id gives an empty optional, not an error; errors are left for a failed query or a
// stored value that cannot be read.
Result<std::optional<PinRecord>> read_pin(sqlite::Db& db, const RequestId& id) {
  PIN_TRY_ASSIGN(auto q,
                 db.prepare("SELECT " JOURNAL_PIN_COLUMNS " FROM pins WHERE request_id = ?1"));
  bind_id(q, 1, id);
  PIN_TRY_ASSIGN(bool row, q.step());
  if (!row) return std::optional<PinRecord>();
  PIN_TRY_ASSIGN(PinRecord record, read_record(q));
  return std::optional<PinRecord>(std::move(record));
}

Result<PinPage> Store::list(const PinFilter& filter) {
  return read_pins(*db_, filter, counts_);
}

namespace {

// The pins of the request ids that exist and match the rest of the filter, newest first.
Result<PinPage> read_pins_by_id(sqlite::Db& db, const PinFilter& filter) {
  std::vector<RequestId> ids = filter.request_ids;
  // Sorting puts the newest ids first, as in the other lists, and brings equal ids together for
  // unique(). An id given twice would otherwise be returned and counted twice.
  std::sort(ids.begin(), ids.end(), std::greater<>());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  PinPage page;
  for (const RequestId& id : ids) {
    PIN_TRY_ASSIGN(auto pin, read_pin(db, id));
    if (!pin) continue;
    if (!filter.states.empty() &&
        std::find(filter.states.begin(), filter.states.end(), pin->state) == filter.states.end())
      continue;
    if (filter.pin_id && pin->pin.pin_id != *filter.pin_id) continue;
    if (filter.before && !(pin->created < *filter.before)) continue;
    // Counts a match before looking at the limit: with 5 matches and a limit of 2, the page holds
    // 2 pins and a count of 5.
    ++page.count;
    if (page.results.size() < filter.limit) page.results.push_back(std::move(*pin));
  }
  return page;
}

}  // namespace

// Request ids take a path of their own, one lookup by key for each. Otherwise it runs one list
// query per state and merges the results. `counts` must belong to the same journal as `db`,
// because an unfiltered count is taken from it instead of from the table.
Result<PinPage> read_pins(sqlite::Db& db, const PinFilter& filter, const Counts& counts) {
  if (!filter.request_ids.empty()) return read_pins_by_id(db, filter);
  std::vector<PinState> states = filter.states;
  if (states.empty()) states.assign(std::begin(kAllStates), std::end(kAllStates));
  // A state named twice would add its pins and its count twice, so repeats are dropped. No states
  // at all means all of them.
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());

  RequestId::Bytes top;
  top.fill(0xff);
  // Rounds up because the bound is exclusive. For a time of 1000.4 ms the bound is taken at 1001,
  // which keeps a pin created at 1000; rounding down would lose it although it is earlier. Without
  // a time, the highest possible id serves as the bound.
  const RequestId before = filter.before
                               ? RequestId::lowest_at(std::chrono::ceil<std::chrono::milliseconds>(
                                                          filter.before->time_since_epoch())
                                                          .count())
                               : RequestId(top);
  const auto limit = static_cast<std::int64_t>(std::min<std::size_t>(filter.limit, INT64_MAX));

  PinPage page;
  for (PinState s : states) {
    {
      PIN_TRY_ASSIGN(auto q, db.prepare(filter.pin_id ? kListByPinId : kListByState));
      q.bind(1, static_cast<std::int64_t>(s));
      // Each state may fill the whole page, since the newest pins could all be in one of them.
      // With a limit of 2 and three states, up to 6 rows are read and the 2 newest kept.
      bind_id(q, 2, before).bind(3, limit);
      if (filter.pin_id) q.bind_text(4, *filter.pin_id);
      for (;;) {
        PIN_TRY_ASSIGN(bool row, q.step());
        if (!row) break;
        PIN_TRY_ASSIGN(PinRecord record, read_record(q));
        page.results.push_back(std::move(record));
      }
    }
    if (!filter.pin_id && !filter.before) {
      page.count += count_in(counts, s);  // exact, and no scan
      continue;
    }
    PIN_TRY_ASSIGN(auto q, db.prepare(filter.pin_id ? kCountByPinId : kCountByState));
    q.bind(1, static_cast<std::int64_t>(s));
    bind_id(q, 2, before);
    if (filter.pin_id) q.bind_text(3, *filter.pin_id);
    PIN_TRY(q.step());
    page.count += static_cast<std::uint64_t>(q.column_int(0));
  }
  // The rows are sorted within each state but not across states, so they must be merged by id
  // before the page is cut. Cutting first would favour the states with low numbers.
  std::sort(page.results.begin(), page.results.end(),
            [](const PinRecord& a, const PinRecord& b) { return a.request_id > b.request_id; });
  if (page.results.size() > filter.limit) page.results.resize(filter.limit);
  return page;
}

// `sql` deletes at most ?2 finished pins (with ?1 as its time bound, when it has one) and
// returns their states.
Result<std::uint64_t> Store::delete_finished(const char* sql, std::int64_t bound,
                                             std::uint64_t limit) {
  PIN_TRY_ASSIGN(auto q, db_->prepare(sql));
  // A statement without ?1 can still be given a bound: SQLite numbers parameters up to the highest
  // one used, so index 1 exists as long as ?2 does.
  q.bind(1, bound).bind(2, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
  std::uint64_t removed = 0;
  for (;;) {
    PIN_TRY_ASSIGN(bool row, q.step());
    if (!row) break;
    PIN_TRY_ASSIGN(PinState s, read_state(q, 0));
    // Lowers the count of the state each deleted row had, so prune() can work out what is left
    // without another query.
    --count_of(s);
    ++removed;
  }
  return removed;
}

// Deletes finished pins in two steps, first those past the retention time and then the oldest
// above the maximum, at most `budget` in all. Pins with a seq are never touched. Reports in the
// outbox stay, even when their pin goes. A result equal to the budget may mean that more is left.
Result<std::uint64_t> Store::prune(std::uint64_t budget) {
  // With a clock at 100000 ms and a retention of 60 seconds the cutoff is 40000: a pin updated at
  // 39999 goes, one at 40000 stays.
  const std::int64_t cutoff =
      now_ms() - std::chrono::duration_cast<std::chrono::milliseconds>(retention_).count();
  PIN_TRY_ASSIGN(
      std::uint64_t removed,
      delete_finished("DELETE FROM pins WHERE request_id IN (SELECT request_id FROM pins "
                      "WHERE seq IS NULL AND updated < ?1 ORDER BY updated LIMIT ?2) "
                      "RETURNING state",
                      cutoff, budget));
  if (removed < budget && over_max_finished()) {
    // The counts already reflect the first step. With 14 finished pins left, a maximum of 10, a
    // budget of 6 and 3 already removed, the excess is 4 but only 3 more are deleted. The
    // subtraction is unsigned, so it depends on the over_max_finished() test before it.
    const std::uint64_t excess = counts_.pinned + counts_.failed + counts_.removed - max_finished_;
    PIN_TRY_ASSIGN(std::uint64_t more,
                   delete_finished("DELETE FROM pins WHERE request_id IN (SELECT request_id FROM "
                                   "pins WHERE seq IS NULL ORDER BY updated LIMIT ?2) "
                                   "RETURNING state",
                                   0, std::min(excess, budget - removed)));
    removed += more;
  }
  return removed;
}

}  // namespace journal
