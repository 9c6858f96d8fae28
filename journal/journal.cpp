#include "journal/journal.h"

#include <pthread.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "journal/folder_lock.h"
#include "journal/report_codec.h"
#include "journal/store.h"
#include "logger/logger.h"

namespace journal {

namespace {

constexpr const char* kLogTarget = "journal";
constexpr const char* kDatabaseFile = "journal.db";
// Finished pins removed per background prune transaction: a large backlog is removed in steps
// with the queued operations served in between.
constexpr std::uint64_t kPruneBudget = 1000;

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

}  // namespace

struct Journal::Impl {
  Options options;
  std::optional<FolderLock> lock;  // released after the database is closed
  std::unique_ptr<Store> store;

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

  ~Impl() {
    // The lock goes last: nobody may open the folder while the database is still open.
    store.reset();
    lock.reset();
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
    {
      std::lock_guard lk(published_mu);
      published = store->counts();
      last_report_id = store->last_report_id();
      if (operations > 0) {
        ++stats.transactions;
        stats.operations += operations;
      }
    }
    published_cv.notify_all();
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
      tx.reset();  // rolls back what is still open
      restore_after_rollback();
      while (next < batch.size()) done.push_back(std::move(batch[next++]));
      for (auto& op : done) op->fail(*failure);
      publish(0);
    } else {
      publish(done.size());
    }
    for (auto& op : done) op->deliver();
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
        auto r = store->prune(kPruneBudget);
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
      restore_after_rollback();
      PIN_LOG_WARN(kLogTarget, "pruning finished pins failed: {}", failure->message);
      return Pruned::failed;
    }
    if (removed > 0) publish(0);
    return removed == kPruneBudget ? Pruned::more : Pruned::done;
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
      if (now >= next_prune || (prune_by_count && store->over_max_finished())) {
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
  if (options.state_dir.empty()) {
    PIN_TRY_ASSIGN(db, sqlite::Db::open_memory());
  } else {
    auto lock = FolderLock::acquire(options.state_dir);
    if (!lock) {
      Error e(ErrorCode::locked, std::move(lock.error().message));
      e.os_error = lock.error().os_error;
      return common::unexpected(std::move(e));
    }
    impl->lock.emplace(std::move(lock).value());
    PIN_TRY_ASSIGN(db, sqlite::Db::open(options.state_dir / kDatabaseFile));
  }
  OpenReport found;
  PIN_TRY_ASSIGN(impl->store, Store::open(std::move(db), options, found));
  if (report != nullptr) *report = found;
  impl->options = std::move(options);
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

void Journal::submit_unfinished(Completion<std::vector<QueuedPin>> done) {
  impl_->submit(
      make_op<std::vector<QueuedPin>>([](Store& s) { return s.unfinished(); }, std::move(done)));
}

void Journal::submit_reports(std::int64_t after_id, std::size_t limit,
                             Completion<std::vector<Report>> done) {
  impl_->submit(make_op<std::vector<Report>>(
      [after_id, limit](Store& s) { return s.reports_after(after_id, limit); }, std::move(done)));
}

void Journal::submit_mark_sent(std::int64_t report_id, ReportState outcome, Completion<void> done) {
  impl_->submit(make_op<void>(
      [report_id, outcome](Store& s) { return s.mark_sent(report_id, outcome); }, std::move(done)));
}

void Journal::submit_get(RequestId id, Completion<std::optional<PinRecord>> done) {
  impl_->submit(
      make_op<std::optional<PinRecord>>([id](Store& s) { return s.get(id); }, std::move(done)));
}

void Journal::submit_list(PinFilter filter, Completion<PinPage> done) {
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
