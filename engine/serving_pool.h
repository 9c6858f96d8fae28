// The HTTP server's serving threads: one io_context and one thread each.
//
// A connection stays on one context, so on one thread, for its whole life: its requests never
// hop between threads (the hand-offs cost a measurable share of throughput on a shared
// io_context), and its session needs no strand or lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace engine {

class ServingPool {
 public:
  // The contexts exist at once; their threads start with start(). `threads`: at least 1.
  explicit ServingPool(unsigned threads);
  // Stops the contexts and joins their threads.
  ~ServingPool();
  ServingPool(const ServingPool&) = delete;
  ServingPool& operator=(const ServingPool&) = delete;

  // Starts one thread per context; later calls do nothing.
  void start();
  // Stops every context (what runs on them is abandoned) and joins the threads.
  void stop();
  // The index of the context for the next connection, round-robin. Thread-safe.
  std::size_t next_index();
  boost::asio::io_context& context(std::size_t index) { return *contexts_[index]; }
  std::size_t size() const { return contexts_.size(); }

  // One thread per hardware thread, at least 2.
  static unsigned default_threads();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;  // guards started_ and the start and stop of the contexts
  bool started_ = false;
};

}  // namespace engine
