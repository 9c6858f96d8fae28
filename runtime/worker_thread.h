// The pin workers' own thread ("pin-worker") and its io_context: one thread spares the workers,
// whose stack requests mostly follow one another, the cost of handing every completion over
// between the threads of a shared pool.
#pragma once

#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace runtime {

class WorkerThread {
 public:
  // Starts the thread; it runs the context until stop().
  WorkerThread();
  // stop().
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  // Stops the context, leaving whatever still runs there (an attempt that did not end, idle
  // stack connections), and joins the thread. Blocks: call it from no executor thread. Later
  // calls do nothing.
  void stop();

 private:
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace runtime
