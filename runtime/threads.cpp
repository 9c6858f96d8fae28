/*
 * Starts one thread that runs the holder's report loop and ends it in two steps: the stop token
 * first, the cancel token only if the thread has not counted itself out by the deadline. The count
 * and its condition variable are held by shared pointer, so the thread can still reach them after
 * the BgThreads object is moved.
 */
#include "runtime/threads.h"

#include <pthread.h>

#include <system_error>

namespace runtime {

common::Result<BgThreads, std::string> BgThreads::create(
    const std::shared_ptr<ProxHolder>& holder) {
  BgThreads bg;
  bg.threads_.emplace();
  try {
    {
      // Counted before the thread starts: a thread that ended at once would otherwise take the
      // unsigned count below zero.
      std::lock_guard lock(bg.running_->mutex);
      ++bg.running_->count;
    }
    bg.threads_->emplace_back([holder, stop = bg.stop_.get_token(), cancel = bg.cancel_.get_token(),
                               running = bg.running_] {
      pthread_setname_np(pthread_self(), "prox");
      holder->update_pin_info(stop, cancel);
      std::lock_guard lock(running->mutex);
      --running->count;
      running->ended.notify_all();
    });
  } catch (const std::system_error& e) {
    return common::unexpected(std::string("cannot start thread prox: ") + e.what());
  }
  return bg;
}

bool BgThreads::stop(std::chrono::steady_clock::time_point deadline) {
  if (!threads_) return true;
  stop_.request_stop();
  bool ended = false;
  {
    std::unique_lock lock(running_->mutex);
    ended = running_->ended.wait_until(lock, deadline, [this] { return running_->count == 0; });
  }
  if (!ended) cancel_.request_stop();
  // Emptying threads_ keeps a later stop or the destructor from joining the same threads twice.
  auto threads = std::exchange(threads_, std::nullopt);
  for (auto& t : *threads) t.join();
  return ended;
}

BgThreads::~BgThreads() {
  stop_.request_stop();
  cancel_.request_stop();
  auto threads = std::exchange(threads_, std::nullopt);
  if (!threads) return;
  for (auto& t : *threads) t.join();
}

}  // namespace runtime
