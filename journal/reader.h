// The journal's reads of a database on disk, on a read-only connection and a thread of their
// own ("journal-read"). With WAL a reader sees the last commit and neither waits for the writer
// nor holds it up, so status reads never run inside a write transaction: a commit that fails (a
// full disk) fails only its writes, and a flood of reads does not slow the writes down.
//
// Reads wait in one queue, served in order. A read that counts against the bound is refused at
// once (ErrorCode::busy) when `max_waiting` such reads are waiting already, so that a client
// sending reads faster than they are served gets an answer instead of an ever longer wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "journal/types.h"
#include "sqlite/sqlite_db.h"

namespace journal {

// One read: run() runs it on the reading thread and hands its result over, refuse() hands over
// an error instead. Exactly one of them is called, once.
class ReadOp {
 public:
  virtual ~ReadOp() = default;
  // The error it handed over, if any.
  virtual std::optional<Error> run(sqlite::Db& db) = 0;
  virtual void refuse(const Error& error) = 0;
};

class Reader {
 public:
  // `on_error`: called on the reading thread with every error a read met (the journal looks
  // for a damaged file there). `before_read`: a test seam, called before each read.
  static Result<std::unique_ptr<Reader>> open(const std::filesystem::path& file,
                                              std::size_t max_waiting,
                                              std::function<void(const Error&)> on_error,
                                              std::function<void()> before_read = {});
  // Runs what is queued, then ends the thread and closes the connection. Later reads are
  // refused with ErrorCode::closed. Later calls do nothing; the destructor calls it.
  void close();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Queues `op`. `bounded`: refused with ErrorCode::busy when max_waiting bounded reads wait.
  void submit(std::unique_ptr<ReadOp> op, bool bounded);

  // Waits for the read in progress, if any, and starts no other until resume(): a moment in
  // which this connection uses no snapshot, so that the writer can empty the write-ahead log.
  // Reads are still queued meanwhile. For the writer thread.
  void pause();
  void resume();

 private:
  struct Queued {
    std::unique_ptr<ReadOp> op;
    bool bounded;
  };
  Reader(std::unique_ptr<sqlite::Db> db, std::size_t max_waiting,
         std::function<void(const Error&)> on_error, std::function<void()> before_read);
  void run();

  std::unique_ptr<sqlite::Db> db_;
  const std::size_t max_waiting_;
  std::function<void(const Error&)> on_error_;
  std::function<void()> before_read_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;
  std::size_t bounded_waiting_ = 0;
  bool stopping_ = false;
  bool paused_ = false;
  bool reading_ = false;
  std::condition_variable idle_cv_;  // reading_ went false
  std::thread thread_;
  std::mutex close_mu_;
};

}  // namespace journal
