/*
 * Blocked signals stay pending until the detached thread takes them with sigwait, so the handler
 * runs as ordinary code and may lock or allocate, which a real signal handler may not.
 */
#include "node/signal_watcher.h"

#include <pthread.h>

#include <thread>
#include <utility>

namespace node {

sigset_t block_signals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void watch_signals(sigset_t set, std::function<void(int signal)> handler) {
  std::thread([set, handler = std::move(handler)] {
    pthread_setname_np(pthread_self(), "signals");
    for (;;) {
      int signal = 0;
      if (::sigwait(&set, &signal) != 0) continue;
      handler(signal);
    }
  }).detach();
}

}  // namespace node
