// The journal's records, errors and options.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/node_config.h"
#include "common/pin_progress.h"
#include "common/result.h"
#include "journal/request_id.h"
#include "sqlite/sqlite_db.h"

namespace journal {

using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;

enum class ErrorCode {
  storage,        // SQLite or the file system failed; the batch was rolled back
  locked,         // another node holds the state folder
  not_found,      // no pin with that request id, no report with that id
  invalid_state,  // the pin is not in a state that allows the change
  corrupt,        // a stored value that cannot be read back, or a damaged file
  closed,         // the journal is shutting down
  busy,           // too many reads are waiting already: refused at once, try again shortly
  foreign,        // the database file is not a journal of this node
};

struct Error {
  ErrorCode code = ErrorCode::storage;
  std::string message;
  int sqlite_code = 0;  // SQLite's extended result code for storage errors
  int os_error = 0;     // the errno of a file-system step of opening that failed, when known

  Error() = default;
  Error(ErrorCode c, std::string m) : code(c), message(std::move(m)) {}
  // Lets PIN_TRY pass SQLite's failures on as storage errors.
  Error(sqlite::Error e) : message(std::move(e.text)), sqlite_code(e.code) {}
};

template <class T>
using Result = common::Result<T, Error>;

// The states of a pin. `queued` and `pinning` are unfinished; `pinned`, `failed` and `removed`
// are finished. `removed`: pinned, then its record on the stack was removed on request (DELETE
// /pin), so it is not checked or pinned again. A pinned pin whose record a recheck finds gone
// from the stack is queued again.
enum class PinState : std::uint8_t { queued = 0, pinning = 1, pinned = 2, failed = 3, removed = 4 };
inline constexpr PinState kAllStates[] = {PinState::queued, PinState::pinning, PinState::pinned,
                                          PinState::failed, PinState::removed};
// "queued", "pinning", "pinned", "failed", "removed"
std::string_view to_string(PinState s);
std::optional<PinState> pin_state_from(std::string_view text);

// Whether the pin's report reached the reporting service: rejected means the service kept
// refusing it (an error answer, not an unreachable service) and it is not sent again.
enum class ReportState : std::uint8_t { none = 0, pending = 1, sent = 2, rejected = 3 };
std::string_view to_string(ReportState s);  // "none", "pending", "sent", "rejected"

// A pin request as the client sent it. Two requests with the same four fields are the same pin.
struct NewPin {
  std::string pin_id;
  std::string bucket;
  std::string object;
  std::string pubkey;  // the CID text
  bool operator==(const NewPin&) const = default;
};

struct Accepted {
  enum class Kind {
    queued,     // a new request, committed
    duplicate,  // the same pin is already queued: its request id, nothing added
    full,       // max_queued pins are queued or pinning: refused, no request id
  };
  Kind kind = Kind::queued;
  RequestId request_id;
};

// What a worker needs to run a pin.
struct QueuedPin {
  RequestId request_id;
  NewPin pin;
  Time created;
  std::uint32_t runs = 0;         // runs started, the current one included
  std::uint32_t retry_count = 0;  // failed runs so far
  std::string error;              // text of the last failed run
};

// One pin as the status queries show it.
struct PinRecord {
  RequestId request_id;
  NewPin pin;
  Time created;  // millisecond precision (the request id's time)
  Time updated;
  PinState state = PinState::queued;
  std::uint32_t runs = 0;
  std::uint32_t retry_count = 0;
  std::string error;    // empty unless failed or retrying: the last failed attempt's
  std::string file_id;  // set once pinned
  std::uint64_t leafs = 0;
  ReportState report = ReportState::none;
  // While the pin (pinning) waits for its next attempt, when that attempt is due.
  std::optional<Time> next_attempt;
  // When the pinned record was last found whole on the stack by a recheck; nothing if never.
  std::optional<Time> checked;
  // Not stored: how far the attempt that runs now has come, added by the runtime from memory.
  std::optional<common::PinProgressSnapshot> progress;
  bool operator==(const PinRecord&) const = default;
};

struct PinFilter {
  // Only these requests (unknown ones are left out); empty: every request.
  std::vector<RequestId> request_ids;
  std::vector<PinState> states;       // empty: every state
  std::optional<std::string> pin_id;  // the client's pin id
  std::optional<Time> before;         // created strictly before
  std::size_t limit = 10;             // the caller bounds it
};

struct PinPage {
  std::uint64_t count = 0;         // every match, not only this page
  std::vector<PinRecord> results;  // newest first
};

// A report waiting in the outbox. The payload is encode_report()'s form: decode_report() turns
// it back into the CyfsPinInfo, on the reporting thread rather than on the writer.
struct Report {
  std::int64_t id = 0;  // outbox order; ids only grow
  RequestId request_id;
  std::vector<std::uint8_t> payload;
};

// Exact numbers as of the last commit, for gauges.
struct Counts {
  std::uint64_t queued = 0;
  std::uint64_t pinning = 0;
  std::uint64_t pinned = 0;
  std::uint64_t failed = 0;
  std::uint64_t removed = 0;
  std::uint64_t reports_pending = 0;
  bool operator==(const Counts&) const = default;
};

// What the writer has done since the journal was opened.
struct Stats {
  std::uint64_t transactions = 0;  // committed batches of operations
  std::uint64_t operations = 0;    // operations in those batches
  std::uint64_t pruned = 0;        // finished pins removed by the background pruning
  std::uint64_t prunes = 0;        // its committed transactions
};

// A pinned pin due for a recheck against the stack.
struct PinToCheck {
  RequestId request_id;
  std::string file_id;  // the published object whose record is checked
  Time since;           // its last check, or its pinning when never checked
};

// What a recheck found.
enum class CheckOutcome {
  ok,    // the record and its info object are there: `checked` is set
  lost,  // the record or its info object is gone: the pin is queued again
};

// What opening found: pins that were running when the node last stopped without releasing
// them. Each such run counts as a failed run with kInterruptedText as its error: the pin is
// queued again at its old place, or failed when that was its last run.
struct OpenReport {
  std::uint64_t requeued = 0;
  std::uint64_t failed = 0;
};

inline constexpr std::string_view kInterruptedText =
    "interrupted: the node stopped while this pin was running";

// Finished pins removed per background prune transaction: a large backlog is removed in steps,
// with the queued operations served in between.
inline constexpr std::uint64_t kPruneChunk = 1000;

// How much a commit survives.
enum class Sync {
  full,    // fsync at every commit: survives a power loss
  normal,  // survives a crash of the process; the last commits can be lost with the power
};

struct Options {
  // Folder of the database and its lock; empty: a database in memory, gone when closed.
  std::filesystem::path state_dir;
  std::uint64_t max_queued = 1'000'000;
  std::chrono::seconds retention{7 * 24 * 3600};
  std::uint64_t max_finished = 100'000;
  // A pin runs at most max_requeues + 1 times (the worker's rule, applied here to runs that
  // were interrupted by a stop).
  std::uint32_t max_requeues = 4;
  Sync sync = Sync::full;
  // How often finished pins are pruned (by age and by count). Between two of these, a commit
  // that leaves more than max_finished + prune_margin() finished pins prunes too.
  std::chrono::milliseconds prune_interval{60'000};
  // Status reads (get, list) waiting for the journal's reading thread beyond which another is
  // refused with ErrorCode::busy. Reads of a journal on disk run there, beside the writer.
  std::size_t max_reads_waiting = 64;
  // The wall clock of created/updated times and pruning; empty: the system clock.
  Clock clock;
  // Test seam: called on the writer thread right before each batch of operations commits; an
  // error rolls the batch back as a failed commit would.
  std::function<Result<void>()> before_commit;
  // Test seam: called on the reading thread right before each read of a journal on disk.
  std::function<void()> before_read;

  // Finished pins beyond max_finished that wait for the next timed prune: 1 % of max_finished,
  // at least 16 and at most one prune transaction's worth (1000). Steady traffic at the limit
  // then prunes once per that many finished pins, not after every commit.
  std::uint64_t prune_margin() const;

  // The [node] settings; the rest stays at the defaults.
  static Options from(const common::NodeConfig& node);
};

}  // namespace journal
