#include "runtime/threads.h"

#include <pthread.h>

#include <system_error>

namespace runtime {

common::Result<BgThreads, std::string> BgThreads::create(
    const std::shared_ptr<ProxHolder>& holder) {
  BgThreads bg;
  bg.threads_.emplace();
  try {
    bg.threads_->emplace_back([holder, stop = bg.stop_.get_token()] {
      pthread_setname_np(pthread_self(), "prox");
      holder->update_pin_info(stop);
    });
  } catch (const std::system_error& e) {
    return common::unexpected(std::string("cannot start thread prox: ") + e.what());
  }
  return bg;
}

BgThreads::~BgThreads() {
  stop_.request_stop();
  auto threads = std::exchange(threads_, std::nullopt);
  if (!threads) return;
  for (auto& t : *threads) t.join();
}

}  // namespace runtime
