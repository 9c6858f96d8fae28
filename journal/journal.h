// The durable pin journal and report outbox: one SQLite database (WAL) in the state folder,
// written by one writer thread with group commit.
//
// Every operation is submitted from any thread and queued; the writer takes everything that
// arrived while its previous commit ran and applies it in one transaction, then delivers the
// results. A result is delivered only after its transaction committed, so an acknowledged pin
// is on disk (with Sync::full, also across a power loss). When a commit fails, every operation
// of its batch fails with the storage error and nothing of it stays.
//
// Every operation takes a completion token, signature void(Result<T>):
//   - one of Asio's (use_awaitable, a callback, deferred...): the result is posted to the
//     token's associated executor; no executor thread waits on the disk.
//       auto accepted = co_await journal.async_accept(pin, asio::use_awaitable);
//   - journal::blocking: the call blocks the calling thread until the result is there and
//     returns it. For OS threads of their own (the reporting thread, the stop, tests), never on
//     an executor thread.
//       auto sent = journal.async_mark_sent(report_id, journal::blocking);
//
// The journal is also the pin queue: take_next hands out the front queued pin, so queued pins
// are held on disk rather than in memory. In memory the journal keeps only a hash index of the
// unfinished pins (for idempotent accepts) and the counts by state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>

#include "common/meta.h"
#include "journal/completion.h"
#include "journal/request_id.h"
#include "journal/types.h"

namespace journal {

class Journal {
 public:
  // Whether take_next waits for a pin when none is queued.
  enum class Wait { no, yes };

  // Opens the journal of options.state_dir (created when missing) under an exclusive lock on
  // the folder, or one in memory when state_dir is empty. A second journal on a locked folder
  // fails with ErrorCode::locked and a text naming the folder. `report` receives what opening
  // did to pins that were left running.
  static Result<std::unique_ptr<Journal>> open(Options options, OpenReport* report = nullptr);

  // Applies and delivers every operation already submitted, completes waiting take_next calls
  // with nothing, closes the database and releases the folder lock. Operations submitted later
  // fail with ErrorCode::closed; counts() and stats() keep their last values. No
  // wait_for_reports call may still be running. Later calls do nothing; the destructor calls it.
  // For a stop that must close the database while others still hold the journal.
  void close();
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // --- Pins -------------------------------------------------------------------------------

  // A new pin, queued at the back. Idempotent: a pin equal to one still queued returns that
  // request id (Kind::duplicate) and adds nothing; one equal to a pin already running is queued
  // anew, since the files may have changed after that run read them. Refused (Kind::full) when
  // max_queued pins are queued or pinning.
  template <class Token>
  auto async_accept(NewPin pin, Token&& token) {
    return initiate<Accepted>(std::forward<Token>(token),
                              [this, pin = std::move(pin)](Completion<Accepted> done) mutable {
                                submit_accept(std::move(pin), std::move(done));
                              });
  }

  // The front queued pin, now pinning (its runs counted), or nothing when none is queued. With
  // Wait::yes it waits for one instead; stop_taking() and closing end the wait with nothing.
  // Several callers (parallel workers) each get a different pin.
  template <class Token>
  auto async_take_next(Wait wait, Token&& token) {
    return initiate<std::optional<QueuedPin>>(
        std::forward<Token>(token), [this, wait](Completion<std::optional<QueuedPin>> done) {
          submit_take_next(wait, std::move(done));
        });
  }

  // From now on every take_next (waiting, queued or later) completes with nothing: the first
  // step of a graceful stop.
  void stop_taking();

  // Every take_next that waits now, or begins to wait among the operations already submitted,
  // completes with nothing; later ones wait as usual. For a caller that has other work for a
  // waiting worker (a pin whose next attempt came due).
  void wake_takers();

  // queued -> pinning for a pin the caller picked itself; runs + 1.
  template <class Token>
  auto async_mark_pinning(RequestId id, Token&& token) {
    return initiate<QueuedPin>(std::forward<Token>(token), [this, id](Completion<QueuedPin> done) {
      submit_mark_pinning(id, std::move(done));
    });
  }

  // pinning -> queued at the back after a failed run: retry count + 1, `error` kept as the
  // pin's last error.
  template <class Token>
  auto async_requeue(RequestId id, std::string error, Token&& token) {
    return initiate<void>(std::forward<Token>(token),
                          [this, id, error = std::move(error)](Completion<void> done) mutable {
                            submit_requeue(id, std::move(error), std::move(done));
                          });
  }

  // pinning -> pinned, with the report for the reporting service written to the outbox in the
  // same transaction. The file id and leaf count shown by the status queries come from `info`.
  template <class Token>
  auto async_mark_pinned(RequestId id, common::CyfsPinInfo info, Token&& token) {
    return initiate<void>(std::forward<Token>(token),
                          [this, id, info = std::move(info)](Completion<void> done) mutable {
                            submit_mark_pinned(id, std::move(info), std::move(done));
                          });
  }

  // queued or pinning -> failed, with the reason kept for the status queries.
  template <class Token>
  auto async_mark_failed(RequestId id, std::string reason, Token&& token) {
    return initiate<void>(std::forward<Token>(token),
                          [this, id, reason = std::move(reason)](Completion<void> done) mutable {
                            submit_mark_failed(id, std::move(reason), std::move(done));
                          });
  }

  // pinning -> queued at its old place, for an attempt a graceful stop interrupted: the run
  // does not count (runs - 1, retry count unchanged).
  template <class Token>
  auto async_release(RequestId id, Token&& token) {
    return initiate<void>(std::forward<Token>(token), [this, id](Completion<void> done) {
      submit_release(id, std::move(done));
    });
  }

  // A pinning pin waits for its next attempt, due at `next_attempt`, after an attempt that failed
  // with `error` (kept as its last error); nothing: its next attempt runs now. A pin found
  // waiting when the journal opens had no attempt running: it is queued again at its place, its
  // run not counted.
  template <class Token>
  auto async_set_next_attempt(RequestId id, std::optional<Time> next_attempt,
                              std::optional<std::string> error, Token&& token) {
    return initiate<void>(
        std::forward<Token>(token),
        [this, id, next_attempt, error = std::move(error)](Completion<void> done) mutable {
          submit_set_next_attempt(id, next_attempt, std::move(error), std::move(done));
        });
  }

  // The record of `file_id` was removed from the stack on request: its pinned pins become
  // removed (never checked or pinned again). Gives how many.
  template <class Token>
  auto async_mark_removed(std::string file_id, Token&& token) {
    return initiate<std::uint64_t>(
        std::forward<Token>(token),
        [this, file_id = std::move(file_id)](Completion<std::uint64_t> done) mutable {
          submit_mark_removed(std::move(file_id), std::move(done));
        });
  }

  // --- Rechecks ---------------------------------------------------------------------------

  // Up to `limit` pinned pins last checked (or pinned) before `last_before`, longest first;
  // with `after`, those after it in that order (the pass goes on where its last batch ended, so
  // pins whose check failed wait for the next pass instead of holding up the rest).
  template <class Token>
  auto async_due_for_check(Time last_before, std::optional<PinToCheck> after, std::size_t limit,
                           Token&& token) {
    return initiate<std::vector<PinToCheck>>(
        std::forward<Token>(token), [this, last_before, after = std::move(after),
                                     limit](Completion<std::vector<PinToCheck>> done) mutable {
          submit_due_for_check(last_before, std::move(after), limit, std::move(done));
        });
  }

  // What a recheck of pin `id` found: ok sets its checked time; lost queues it again at the
  // back with `lost_error`, to be pinned anew. False when the pin is no longer pinned.
  template <class Token>
  auto async_record_check(RequestId id, CheckOutcome outcome, std::string lost_error,
                          Token&& token) {
    return initiate<bool>(
        std::forward<Token>(token),
        [this, id, outcome, lost_error = std::move(lost_error)](Completion<bool> done) mutable {
          submit_record_check(id, outcome, std::move(lost_error), std::move(done));
        });
  }

  // Every queued pin in queue order (after open: what the last run left, see OpenReport).
  // For callers that keep their own queue; take_next needs none.
  template <class Token>
  auto async_unfinished(Token&& token) {
    return initiate<std::vector<QueuedPin>>(
        std::forward<Token>(token),
        [this](Completion<std::vector<QueuedPin>> done) { submit_unfinished(std::move(done)); });
  }

  // --- Outbox -----------------------------------------------------------------------------

  // Up to `limit` unsent reports with an id above `after_id`, oldest first.
  template <class Token>
  auto async_reports(std::int64_t after_id, std::size_t limit, Token&& token) {
    return initiate<std::vector<Report>>(
        std::forward<Token>(token), [this, after_id, limit](Completion<std::vector<Report>> done) {
          submit_reports(after_id, limit, std::move(done));
        });
  }

  // The service accepted report `report_id`: it leaves the outbox and its pin shows "sent".
  // Call it only after the acceptance; a crash before it means the report is sent again
  // (at least once, never lost). NotFound for an id that is not pending.
  template <class Token>
  auto async_mark_sent(std::int64_t report_id, Token&& token) {
    return initiate<void>(std::forward<Token>(token), [this, report_id](Completion<void> done) {
      submit_mark_sent(report_id, ReportState::sent, std::move(done));
    });
  }
  // The service kept refusing report `report_id`: it leaves the outbox, not to be sent again,
  // and its pin shows "rejected". NotFound for an id that is not pending.
  template <class Token>
  auto async_mark_rejected(std::int64_t report_id, Token&& token) {
    return initiate<void>(std::forward<Token>(token), [this, report_id](Completion<void> done) {
      submit_mark_sent(report_id, ReportState::rejected, std::move(done));
    });
  }

  // Blocks until a report with an id above `after_id` is committed (true) or `stop` is
  // requested (false). For the reporting thread, between two reads of the outbox.
  bool wait_for_reports(std::int64_t after_id, std::stop_token stop);
  // The same, giving up (false) after `limit` as well.
  bool wait_for_reports(std::int64_t after_id, std::stop_token stop,
                        std::chrono::milliseconds limit);

  // --- Status -----------------------------------------------------------------------------

  // One pin; nothing for an unknown request id (also one that was pruned).
  template <class Token>
  auto async_get(RequestId id, Token&& token) {
    return initiate<std::optional<PinRecord>>(
        std::forward<Token>(token),
        [this, id](Completion<std::optional<PinRecord>> done) { submit_get(id, std::move(done)); });
  }

  // The pins that match, newest first, at most filter.limit, with the count of all matches.
  template <class Token>
  auto async_list(PinFilter filter, Token&& token) {
    return initiate<PinPage>(std::forward<Token>(token),
                             [this, filter = std::move(filter)](Completion<PinPage> done) mutable {
                               submit_list(std::move(filter), std::move(done));
                             });
  }

  // Removes now every finished pin due by age or count (the writer also does it on its own,
  // every prune_interval and after commits that leave too many). Returns how many went.
  Result<std::uint64_t> prune_now();

  // Counts by state and pending reports as of the last commit; exact and cheap (no query).
  Counts counts() const;
  Stats stats() const;

 private:
  struct Impl;
  explicit Journal(std::unique_ptr<Impl> impl);

  template <class T, class Token, class Submit>
  auto initiate(Token&& token, Submit submit) {
    if constexpr (std::is_same_v<std::decay_t<Token>, Blocking>) {
      return detail::wait_for<T>(std::move(submit));
    } else {
      return boost::asio::async_initiate<Token, void(Result<T>)>(
          [](auto handler, Submit submit) {
            std::move(submit)(detail::completion_for<T>(std::move(handler)));
          },
          token, std::move(submit));
    }
  }

  void submit_accept(NewPin pin, Completion<Accepted> done);
  void submit_take_next(Wait wait, Completion<std::optional<QueuedPin>> done);
  void submit_mark_pinning(RequestId id, Completion<QueuedPin> done);
  void submit_requeue(RequestId id, std::string error, Completion<void> done);
  void submit_mark_pinned(RequestId id, common::CyfsPinInfo info, Completion<void> done);
  void submit_mark_failed(RequestId id, std::string reason, Completion<void> done);
  void submit_release(RequestId id, Completion<void> done);
  void submit_set_next_attempt(RequestId id, std::optional<Time> next_attempt,
                               std::optional<std::string> error, Completion<void> done);
  void submit_unfinished(Completion<std::vector<QueuedPin>> done);
  void submit_mark_removed(std::string file_id, Completion<std::uint64_t> done);
  void submit_due_for_check(Time last_before, std::optional<PinToCheck> after, std::size_t limit,
                            Completion<std::vector<PinToCheck>> done);
  void submit_record_check(RequestId id, CheckOutcome outcome, std::string lost_error,
                           Completion<bool> done);
  void submit_reports(std::int64_t after_id, std::size_t limit,
                      Completion<std::vector<Report>> done);
  void submit_mark_sent(std::int64_t report_id, ReportState outcome, Completion<void> done);
  void submit_get(RequestId id, Completion<std::optional<PinRecord>> done);
  void submit_list(PinFilter filter, Completion<PinPage> done);

  std::unique_ptr<Impl> impl_;
};

}  // namespace journal
