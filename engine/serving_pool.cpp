/*
 * Runs each io_context on its own thread, and shuts down by stopping every context before joining
 * the threads.
 */
#include "engine/serving_pool.h"

namespace engine {

ServingPool::ServingPool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    // Without the guard, run() would return at once on a context that has no work yet.
    guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
}

ServingPool::~ServingPool() {
  stop();
}

void ServingPool::start() {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { c->run(); });
}

void ServingPool::stop() {
  {
    std::lock_guard lock(mutex_);
    for (auto& ctx : contexts_) ctx->stop();
  }
  // A second stop(), such as the destructor's after an explicit one, finds the threads joined and
  // skips them.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::size_t ServingPool::next_index() {
  return next_.fetch_add(1) % contexts_.size();
}

unsigned ServingPool::default_threads() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown; that gives 2 as well.
  return n < 2 ? 2 : n;
}

}  // namespace engine
