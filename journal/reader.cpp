/*
 * Serves queued reads one at a time on its own thread, over a read-only SQLite connection.
 * submit() queues an operation or refuses it on the caller's thread; run() takes the oldest and
 * executes it with mu_ released. mu_ guards the queue, the bounded count and the flags; cv_ wakes
 * the reading thread and idle_cv_ wakes pause().
 */
#include "journal/reader.h"

#include <pthread.h>

namespace journal {

Result<std::unique_ptr<Reader>> Reader::open(const std::filesystem::path& file,
                                             std::size_t max_waiting,
                                             std::function<void(const Error&)> on_error,
                                             std::function<void()> before_read) {
  PIN_TRY_ASSIGN(auto db, sqlite::Db::open(file, {.read_only = true, .no_follow = true}));
  std::unique_ptr<Reader> reader(
      new Reader(std::move(db), max_waiting, std::move(on_error), std::move(before_read)));
  // Moving the unique_ptr out does not move the Reader, so this pointer stays valid until the
  // destructor has joined the thread.
  Reader* raw = reader.get();
  reader->thread_ = std::thread([raw] { raw->run(); });
  return reader;
}

Reader::Reader(std::unique_ptr<sqlite::Db> db, std::size_t max_waiting,
               std::function<void(const Error&)> on_error, std::function<void()> before_read)
    : db_(std::move(db)),
      max_waiting_(max_waiting),
      on_error_(std::move(on_error)),
      before_read_(std::move(before_read)) {}

Reader::~Reader() {
  close();
}

void Reader::close() {
  std::lock_guard closing(close_mu_);
  // After a first close() the thread is no longer joinable; close_mu_ makes a concurrent caller
  // wait for that first one.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_one();
  }
  thread_.join();
  // Only after the join, because run() uses db_ without holding a lock.
  db_.reset();
}

void Reader::submit(std::unique_ptr<ReadOp> op, bool bounded) {
  std::optional<Error> refused;
  {
    std::lock_guard lk(mu_);
    if (stopping_) {
      refused = Error(ErrorCode::closed, "the journal is closed");
    } else if (bounded && bounded_waiting_ >= max_waiting_) {
      refused = Error(ErrorCode::busy, "too many reads of the pin journal are waiting");
    } else {
      if (bounded) ++bounded_waiting_;
      queue_.push_back(Queued{std::move(op), bounded});
      cv_.notify_one();
      return;
    }
  }
  // Called with mu_ released, so refuse() may call submit() again without deadlock.
  op->refuse(*refused);
}

void Reader::pause() {
  std::unique_lock lk(mu_);
  paused_ = true;
  idle_cv_.wait(lk, [&] { return !reading_; });
}

void Reader::resume() {
  std::lock_guard lk(mu_);
  paused_ = false;
  cv_.notify_one();
}

void Reader::run() {
  pthread_setname_np(pthread_self(), "journal-read");
  std::unique_lock lk(mu_);
  for (;;) {
    // stopping_ overrides paused_, so close() drains the queue even during a pause.
    cv_.wait(lk, [&] { return (!queue_.empty() && !paused_) || stopping_; });
    if (queue_.empty()) return;  // stopping, and everything queued was served
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    // The read being served no longer counts as waiting.
    if (next.bounded) --bounded_waiting_;
    reading_ = true;
    lk.unlock();
    if (before_read_) before_read_();
    if (std::optional<Error> error = next.op->run(*db_); error && on_error_) on_error_(*error);
    // Destroyed before reading_ goes false, so pause() returns only once the operation is gone.
    next.op.reset();
    lk.lock();
    reading_ = false;
    idle_cv_.notify_all();
  }
}

}  // namespace journal
