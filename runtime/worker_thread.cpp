/*
 * Runs an io_context on one named thread; the work guard keeps run() from returning while idle,
 * until stop() ends and joins it.
 */
#include "runtime/worker_thread.h"

#include <pthread.h>

namespace runtime {

WorkerThread::WorkerThread()
    : work_(boost::asio::make_work_guard(context_)), thread_([this] {
        pthread_setname_np(pthread_self(), "pin-worker");
        context_.run();
      }) {}

WorkerThread::~WorkerThread() {
  stop();
}

void WorkerThread::stop() {
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace runtime
