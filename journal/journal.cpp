#include "journal/journal.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "common/debug_text.h"
#include "journal/folder_lock.h"
#include "journal/reader.h"
#include "journal/report_codec.h"
#include "journal/store.h"
#include "logger/logger.h"

namespace journal {

namespace {

constexpr const char* kLogTarget = "journal";
constexpr const char* kDatabaseFile = "journal.db";
// The files SQLite keeps beside it in WAL mode.
constexpr const char* kDatabaseCompanions[] = {"journal.db-wal", "journal.db-shm"};
// Pages in the write-ahead log beyond which the writer empties it itself: four of SQLite's
// automatic checkpoints (about 16 MiB). The reading thread rarely leaves a moment without a
// snapshot in use when reads keep coming, and without one the log never starts over.
constexpr int kWalEmptyFrames = 4000;

// One queued operation.
class Op {
 public:
  enum class Step {
    done,    // result ready, deliver after the commit
    parked,  // a waiting take_next with nothing queued: kept for a later batch
    abort,   // a storage error: the batch is rolled back
  };
  virtual ~Op() = default;
  // Runs inside the batch's transaction.
  virtual Step apply(Store& store, bool taking_stopped) = 0;
  // Replaces the result by `error` (the batch failed).
  virtual void fail(const Error& error) = 0;
  // Hands the result to the caller. Once.
  virtual void deliver() = 0;
  const Error& abort_error() const { return abort_error_; }

 protected:
  // Not-found and invalid-state errors are found before anything is written; every other error
  // leaves the transaction in an unknown state.
  template <class T>
  Step step_for(const Result<T>& r) {
    if (r || r.error().code == ErrorCode::not_found || r.error().code == ErrorCode::invalid_state)
      return Step::done;
    abort_error_ = r.error();
    return Step::abort;
  }

 private:
  Error abort_error_;
};

template <class T, class Fn>
class StoreOp final : public Op {
 public:
  StoreOp(Fn fn, Completion<T> done) : fn_(std::move(fn)), done_(std::move(done)) {}
  Step apply(Store& store, bool) override {
    result_.emplace(fn_(store));
    return step_for(*result_);
  }
  void fail(const Error& error) override { result_.emplace(common::unexpected(error)); }
  void deliver() override { done_(std::move(*result_)); }

 private:
  Fn fn_;
  Completion<T> done_;
  std::optional<Result<T>> result_;
};

template <class T, class Fn>
std::unique_ptr<Op> make_op(Fn fn, Completion<T> done) {
  return std::make_unique<StoreOp<T, Fn>>(std::move(fn), std::move(done));
}

class TakeOp final : public Op {
 public:
  using Value = std::optional<QueuedPin>;
  TakeOp(Journal::Wait wait, Completion<Value> done) : wait_(wait), done_(std::move(done)) {}
  Step apply(Store& store, bool taking_stopped) override {
    if (taking_stopped) {
      result_.emplace(Value());
      return Step::done;
    }
    auto taken = store.take_next();
    if (taken && !taken->has_value() && wait_ == Journal::Wait::yes) return Step::parked;
    result_.emplace(std::move(taken));
    return step_for(*result_);
  }
  void fail(const Error& error) override { result_.emplace(common::unexpected(error)); }
  void deliver() override { done_(std::move(*result_)); }

 private:
  Journal::Wait wait_;
  Completion<Value> done_;
  std::optional<Result<Value>> result_;
};

// A read for the reading thread.
template <class T, class Fn>
class ReadTask final : public ReadOp {
 public:
  ReadTask(Fn fn, Completion<T> done) : fn_(std::move(fn)), done_(std::move(done)) {}
  std::optional<Error> run(sqlite::Db& db) override {
    Result<T> result = fn_(db);
    std::optional<Error> error;
    if (!result) error = result.error();
    done_(std::move(result));
    return error;
  }
  void refuse(const Error& error) override { done_(common::unexpected(error)); }

 private:
  Fn fn_;
  Completion<T> done_;
};

template <class T, class Fn>
std::unique_ptr<ReadOp> make_read(Fn fn, Completion<T> done) {
  return std::make_unique<ReadTask<T, Fn>>(std::move(fn), std::move(done));
}

}  // namespace

struct Journal::Impl {
  Options options;
  std::optional<FolderLock> lock;  // released after the database is closed
  std::unique_ptr<Store> store;
  // Reads of a journal on disk; none in memory, where the writer's connection is the only one
  // and reads are applied in its batches.
  std::unique_ptr<Reader> reader;

  // Set once by whichever thread first meets a damaged file: from then on every write fails
  // with this error (the writer picks it up at its next batch), so that no pin is accepted
  // into a file that cannot be read back.
  std::atomic<bool> damaged{false};
  std::mutex damage_mu;
  Error damage;

  // Submissions.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Op>> incoming;
  bool stopping = false;
  bool taking_stopped = false;
  bool wake_takes = false;  // once: the waiting takes end with nothing

  // The writer thread's own.
  std::deque<std::unique_ptr<Op>> parked;
  std::optional<Error> broken;  // set when a rollback could not restore the in-memory state

  // What readers see: as of the last commit.
  mutable std::mutex published_mu;
  std::condition_variable_any published_cv;
  Counts published;
  std::int64_t last_report_id = 0;
  Stats stats;

  std::thread writer;
  std::mutex close_mu;  // one close() at a time
  // The writer's: the log size at which it next empties the log (raised after a failure, so
  // that a reader of another program holding the log costs one try per that many pages).
  int empty_wal_at = kWalEmptyFrames;

  ~Impl() {
    // The lock goes last: nobody may open the folder while the database is still open.
    reader.reset();
    store.reset();
    lock.reset();
  }

  std::string file_text() const {
    return common::quoted_debug((options.state_dir / kDatabaseFile).string());
  }

  // Any thread. Logs once, for the first damage found.
  void found_damage(const Error& e) {
    {
      std::lock_guard lk(damage_mu);
      if (damaged.load()) return;
      damage = Error(ErrorCode::corrupt, "the pin journal is damaged: " + e.message);
      damage.sqlite_code = e.sqlite_code;
      damaged.store(true);
    }
    PIN_LOG_ERROR(kLogTarget,
                  "the pin journal {} is damaged ({}): new pins are refused from now on; stop the "
                  "node and recover its pins as \"Recovering a damaged journal\" in the README "
                  "says",
                  file_text(), e.message);
  }

  // The writer thread's: once damage was found (by the writer or a reader), every batch fails
  // with it.
  void adopt_damage() {
    if (broken || !damaged.load()) return;
    std::lock_guard lk(damage_mu);
    broken = damage;
  }
  void check_damage(const Error& e) {
    if (sqlite::is_damage(e.sqlite_code)) found_damage(e);
    adopt_damage();
  }

  void submit(std::unique_ptr<Op> op) {
    {
      std::lock_guard lk(mu);
      if (!stopping) {
        incoming.push_back(std::move(op));
        cv.notify_one();
        return;
      }
    }
    op->fail(Error(ErrorCode::closed, "the journal is closed"));
    op->deliver();
  }

  void publish(std::uint64_t operations) {
    bool new_reports = false;
    {
      std::lock_guard lk(published_mu);
      published = store->counts();
      new_reports = store->last_report_id() != last_report_id;
      last_report_id = store->last_report_id();
      if (operations > 0) {
        ++stats.transactions;
        stats.operations += operations;
      }
    }
    // Only wait_for_reports waits here: a batch without a new report wakes nobody.
    if (new_reports) published_cv.notify_all();
  }

  // After a commit: a log grown past kWalEmptyFrames is emptied in a moment without reads.
  void keep_wal_short() {
    if (!reader) return;
    const int frames = store->wal_frames();
    if (frames < empty_wal_at) return;
    reader->pause();
    auto emptied = store->empty_wal();
    reader->resume();
    if (emptied) {
      empty_wal_at = kWalEmptyFrames;
    } else {
      empty_wal_at = frames + kWalEmptyFrames;
      PIN_LOG_WARN(kLogTarget, "cannot empty the journal's write-ahead log ({} pages): {}", frames,
                   emptied.error().message);
    }
  }

  // After a failed transaction: the tables are as before it, the in-memory state must follow.
  void restore_after_rollback() {
    if (broken) return;
    auto r = store->reload();
    if (!r) {
      broken = Error(ErrorCode::storage,
                     "the journal cannot be used after a failed rollback: " + r.error().message);
      PIN_LOG_ERROR(kLogTarget, "{}", broken->message);
    }
  }

  void run_batch(std::vector<std::unique_ptr<Op>>& batch, bool stop_takes) {
    std::vector<std::unique_ptr<Op>> done;
    done.reserve(batch.size());
    adopt_damage();
    std::optional<Error> failure = broken;
    std::optional<sqlite::Db::Transaction> tx;
    if (!failure) {
      auto begun = store->begin();
      if (begun) {
        tx.emplace(std::move(begun).value());
      } else {
        failure = std::move(begun).error();
      }
    }
    std::size_t next = 0;
    while (!failure && next < batch.size()) {
      std::unique_ptr<Op>& op = batch[next++];
      switch (op->apply(*store, stop_takes)) {
        case Op::Step::done:
          done.push_back(std::move(op));
          break;
        case Op::Step::parked:
          parked.push_back(std::move(op));
          break;
        case Op::Step::abort:
          failure = op->abort_error();
          done.push_back(std::move(op));
          break;
      }
    }
    // Waiting takers get what this batch queued, first come first served.
    while (!failure && !parked.empty() && store->counts().queued > 0) {
      std::unique_ptr<Op> op = std::move(parked.front());
      parked.pop_front();
      const Op::Step step = op->apply(*store, stop_takes);
      if (step == Op::Step::parked) {  // the counts said otherwise; wait for the next batch
        parked.push_front(std::move(op));
        break;
      }
      if (step == Op::Step::abort) failure = op->abort_error();
      done.push_back(std::move(op));
    }
    if (!failure && options.before_commit) {
      auto hook = options.before_commit();
      if (!hook) failure = std::move(hook).error();
    }
    if (!failure) {
      auto committed = tx->commit();
      if (!committed) failure = Error(std::move(committed).error());
    }
    if (failure) {
      tx.reset();              // rolls back what is still open
      check_damage(*failure);  // first: nothing is reloaded from a damaged file
      restore_after_rollback();
      while (next < batch.size()) done.push_back(std::move(batch[next++]));
      for (auto& op : done) op->fail(*failure);
      publish(0);
    } else {
      publish(done.size());
    }
    {
      GroupedDelivery grouped;
      for (auto& op : done) op->deliver();
    }
    if (!failure) keep_wal_short();
  }

  enum class Pruned { done, more, failed };

  // One background prune transaction.
  Pruned prune_step() {
    if (broken) return Pruned::failed;
    std::optional<Error> failure;
    std::uint64_t removed = 0;
    {
      auto tx = store->begin();
      if (!tx) {
        failure = std::move(tx).error();
      } else {
        auto r = store->prune(kPruneChunk);
        if (!r) {
          failure = std::move(r).error();
        } else {
          removed = *r;
          auto committed = tx->commit();
          if (!committed) failure = Error(std::move(committed).error());
        }
      }
    }
    if (failure) {
      check_damage(*failure);
      restore_after_rollback();
      PIN_LOG_WARN(kLogTarget, "pruning finished pins failed: {}", failure->message);
      return Pruned::failed;
    }
    {
      std::lock_guard lk(published_mu);
      ++stats.prunes;
      stats.pruned += removed;
    }
    if (removed > 0) publish(0);
    keep_wal_short();
    return removed == kPruneChunk ? Pruned::more : Pruned::done;
  }

  void release_parked() {
    while (!parked.empty()) {
      std::unique_ptr<Op> op = std::move(parked.front());
      parked.pop_front();
      (void)op->apply(*store, /*taking_stopped=*/true);
      op->deliver();
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "journal");
    using Steady = std::chrono::steady_clock;
    Steady::time_point next_prune = Steady::now() + options.prune_interval;
    // Off after a failed prune until the next timed one, so that a failing disk is not retried
    // after every batch.
    bool prune_by_count = true;
    // Between timed prunes only an excess beyond the margin prunes: a commit that finishes a
    // pin at the limit would otherwise be followed by a transaction (and a flush) of its own.
    const std::uint64_t margin = options.prune_margin();
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait_until(lk, next_prune, [&] {
        return !incoming.empty() || stopping || ((taking_stopped || wake_takes) && !parked.empty());
      });
      std::vector<std::unique_ptr<Op>> batch = std::move(incoming);
      incoming.clear();
      const bool stop_takes = taking_stopped;
      const bool wake = std::exchange(wake_takes, false);
      const bool last = stopping && batch.empty();
      lk.unlock();

      if (stop_takes) release_parked();
      if (!batch.empty()) run_batch(batch, stop_takes);
      // Also the takes this batch parked: they were submitted before the wake.
      if (wake) release_parked();
      if (last) break;

      const auto now = Steady::now();
      if (now >= next_prune || (prune_by_count && store->over_max_finished(margin))) {
        const Pruned pruned = prune_step();
        prune_by_count = pruned != Pruned::failed;
        next_prune = pruned == Pruned::more ? now : now + options.prune_interval;
      }
      lk.lock();
    }
    release_parked();
  }
};

Result<std::unique_ptr<Journal>> Journal::open(Options options, OpenReport* report) {
  auto impl = std::make_unique<Impl>();
  std::unique_ptr<sqlite::Db> db;
  const std::filesystem::path file = options.state_dir / kDatabaseFile;
  if (options.state_dir.empty()) {
    PIN_TRY_ASSIGN(db, sqlite::Db::open_memory());
  } else {
    auto lock = FolderLock::acquire(options.state_dir);
    if (!lock) {
      FolderLock::Error e = std::move(lock).error();
      Error error(e.refusal == FolderLock::Refusal::unsafe ? ErrorCode::storage : ErrorCode::locked,
                  std::move(e.message));
      error.os_error = e.os_error;
      return common::unexpected(std::move(error));
    }
    impl->lock.emplace(std::move(lock).value());
    // SQLite would follow a link at any of its files, and write where it leads.
    for (const std::filesystem::path& own : {file, options.state_dir / kDatabaseCompanions[0],
                                             options.state_dir / kDatabaseCompanions[1]}) {
      auto checked = check_own_file(own);
      if (!checked)
        return common::unexpected(Error(ErrorCode::storage, std::move(checked).error()));
    }
    PIN_TRY_ASSIGN(db, sqlite::Db::open(file, {.no_follow = true}));
  }
  OpenReport found;
  auto store = Store::open(std::move(db), options, found);
  if (!store) {
    Error e = std::move(store).error();
    // The store says what is wrong with the file; the file is named here.
    if (!options.state_dir.empty() &&
        (e.code == ErrorCode::foreign || e.code == ErrorCode::corrupt))
      e.message = common::quoted_debug(file.string()) + " " + e.message;
    return common::unexpected(std::move(e));
  }
  impl->store = std::move(store).value();
  if (report != nullptr) *report = found;
  impl->options = std::move(options);
  if (!impl->options.state_dir.empty()) {
    Impl* raw = impl.get();
    PIN_TRY_ASSIGN(impl->reader, Reader::open(
                                     file, impl->options.max_reads_waiting,
                                     [raw](const Error& e) {
                                       if (sqlite::is_damage(e.sqlite_code)) raw->found_damage(e);
                                     },
                                     impl->options.before_read));
  }
  impl->publish(0);
  Impl* raw = impl.get();
  impl->writer = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Journal>(new Journal(std::move(impl)));
}

Journal::Journal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void Journal::close() {
  std::lock_guard closing(impl_->close_mu);
  if (!impl_->writer.joinable()) return;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_one();
  }
  impl_->writer.join();
  // Kept (closed) for the reads submitted later: they are refused as closed.
  if (impl_->reader) impl_->reader->close();
  // The lock goes last: nobody may open the folder while the database is still open.
  impl_->store.reset();
  impl_->lock.reset();
}

Journal::~Journal() {
  close();
}

void Journal::stop_taking() {
  std::lock_guard lk(impl_->mu);
  impl_->taking_stopped = true;
  impl_->cv.notify_one();
}

void Journal::wake_takers() {
  std::lock_guard lk(impl_->mu);
  impl_->wake_takes = true;
  impl_->cv.notify_one();
}

bool Journal::wait_for_reports(std::int64_t after_id, std::stop_token stop) {
  std::unique_lock lk(impl_->published_mu);
  return impl_->published_cv.wait(lk, stop, [&] { return impl_->last_report_id > after_id; });
}

bool Journal::wait_for_reports(std::int64_t after_id, std::stop_token stop,
                               std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->published_mu);
  return impl_->published_cv.wait_for(lk, stop, limit,
                                      [&] { return impl_->last_report_id > after_id; });
}

Counts Journal::counts() const {
  std::lock_guard lk(impl_->published_mu);
  return impl_->published;
}

Stats Journal::stats() const {
  std::lock_guard lk(impl_->published_mu);
  return impl_->stats;
}

void Journal::submit_accept(NewPin pin, Completion<Accepted> done) {
  impl_->submit(make_op<Accepted>([pin = std::move(pin)](Store& s) { return s.accept(pin); },
                                  std::move(done)));
}

void Journal::submit_take_next(Wait wait, Completion<std::optional<QueuedPin>> done) {
  impl_->submit(std::make_unique<TakeOp>(wait, std::move(done)));
}

void Journal::submit_mark_pinning(RequestId id, Completion<QueuedPin> done) {
  impl_->submit(make_op<QueuedPin>([id](Store& s) { return s.mark_pinning(id); }, std::move(done)));
}

void Journal::submit_requeue(RequestId id, std::string error, Completion<void> done) {
  impl_->submit(make_op<void>(
      [id, error = std::move(error)](Store& s) { return s.requeue(id, error); }, std::move(done)));
}

void Journal::submit_mark_pinned(RequestId id, common::CyfsPinInfo info, Completion<void> done) {
  // Encoded here, on the caller's thread: a report of thousands of leaves costs the writer
  // nothing but the copy into the database.
  std::vector<std::uint8_t> payload = encode_report(info);
  impl_->submit(make_op<void>(
      [id, file_id = std::move(info.file_id), leafs = std::uint64_t(info.leafs.size()),
       payload = std::move(payload)](Store& s) {
        return s.mark_pinned(id, file_id, leafs, payload);
      },
      std::move(done)));
}

void Journal::submit_mark_failed(RequestId id, std::string reason, Completion<void> done) {
  impl_->submit(make_op<void>(
      [id, reason = std::move(reason)](Store& s) { return s.mark_failed(id, reason); },
      std::move(done)));
}

void Journal::submit_release(RequestId id, Completion<void> done) {
  impl_->submit(make_op<void>([id](Store& s) { return s.release(id); }, std::move(done)));
}

void Journal::submit_set_next_attempt(RequestId id, std::optional<Time> next_attempt,
                                      std::optional<std::string> error, Completion<void> done) {
  impl_->submit(make_op<void>([id, next_attempt, error = std::move(error)](
                                  Store& s) { return s.set_next_attempt(id, next_attempt, error); },
                              std::move(done)));
}

void Journal::submit_mark_removed(std::string file_id, Completion<std::uint64_t> done) {
  impl_->submit(make_op<std::uint64_t>(
      [file_id = std::move(file_id)](Store& s) { return s.mark_removed(file_id); },
      std::move(done)));
}

void Journal::submit_due_for_check(Time last_before, std::optional<PinToCheck> after,
                                   std::size_t limit, Completion<std::vector<PinToCheck>> done) {
  impl_->submit(make_op<std::vector<PinToCheck>>(
      [last_before, after = std::move(after), limit](Store& s) {
        return s.due_for_check(last_before, after, limit);
      },
      std::move(done)));
}

void Journal::submit_record_check(RequestId id, CheckOutcome outcome, std::string lost_error,
                                  Completion<bool> done) {
  impl_->submit(make_op<bool>([id, outcome, lost_error = std::move(lost_error)](
                                  Store& s) { return s.record_check(id, outcome, lost_error); },
                              std::move(done)));
}

void Journal::submit_unfinished(Completion<std::vector<QueuedPin>> done) {
  impl_->submit(
      make_op<std::vector<QueuedPin>>([](Store& s) { return s.unfinished(); }, std::move(done)));
}

void Journal::submit_reports(std::int64_t after_id, std::size_t limit,
                             Completion<std::vector<Report>> done) {
  if (impl_->reader) {
    // The reporting thread's own reads: never refused for the status reads waiting.
    impl_->reader->submit(
        make_read<std::vector<Report>>(
            [after_id, limit](sqlite::Db& db) { return read_reports(db, after_id, limit); },
            std::move(done)),
        /*bounded=*/false);
    return;
  }
  impl_->submit(make_op<std::vector<Report>>(
      [after_id, limit](Store& s) { return s.reports_after(after_id, limit); }, std::move(done)));
}

void Journal::submit_mark_sent(std::int64_t report_id, ReportState outcome, Completion<void> done) {
  impl_->submit(make_op<void>(
      [report_id, outcome](Store& s) { return s.mark_sent(report_id, outcome); }, std::move(done)));
}

void Journal::submit_get(RequestId id, Completion<std::optional<PinRecord>> done) {
  if (impl_->reader) {
    impl_->reader->submit(make_read<std::optional<PinRecord>>(
                              [id](sqlite::Db& db) { return read_pin(db, id); }, std::move(done)),
                          /*bounded=*/true);
    return;
  }
  impl_->submit(
      make_op<std::optional<PinRecord>>([id](Store& s) { return s.get(id); }, std::move(done)));
}

void Journal::submit_list(PinFilter filter, Completion<PinPage> done) {
  if (impl_->reader) {
    // The counts of an unfiltered list are the last commit's, like the rows read after it.
    impl_->reader->submit(
        make_read<PinPage>(
            [filter = std::move(filter), counts = counts()](sqlite::Db& db) -> Result<PinPage> {
              // One snapshot for the page and its counts.
              PIN_TRY_ASSIGN(auto tx, db.begin_read());
              return read_pins(db, filter, counts);
            },
            std::move(done)),
        /*bounded=*/true);
    return;
  }
  impl_->submit(make_op<PinPage>([filter = std::move(filter)](Store& s) { return s.list(filter); },
                                 std::move(done)));
}

Result<std::uint64_t> Journal::prune_now() {
  return detail::wait_for<std::uint64_t>([&](Completion<std::uint64_t> done) {
    impl_->submit(
        make_op<std::uint64_t>([](Store& s) { return s.prune(UINT64_MAX); }, std::move(done)));
  });
}

}  // namespace journal
