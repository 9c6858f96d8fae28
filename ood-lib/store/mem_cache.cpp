#include "ood-lib/store/mem_cache.h"

#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/spawn.h"
#include "logger/logger.h"

namespace ood_lib::store {

namespace detail {

namespace {

constexpr const char* kTarget = "ood_lib::store::mem_cache";

// Runs its action when destroyed, unless moved from. Passed to the coroutine as a parameter, it
// lives in the coroutine frame from its creation, so the action runs however the coroutine ends,
// even when the frame is destroyed before it ever started.
class ExitAction {
 public:
  explicit ExitAction(std::function<void()> action) : action_(std::move(action)) {}
  ExitAction(ExitAction&& other) noexcept : action_(std::exchange(other.action_, nullptr)) {}
  ExitAction& operator=(ExitAction&&) = delete;
  ~ExitAction() {
    if (action_) action_();
  }

 private:
  std::function<void()> action_;
};

boost::asio::awaitable<void> run_periodic(std::chrono::seconds interval, std::function<void()> tick,
                                          ExitAction /*on_exit*/) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    tick();
  }
}

}  // namespace

std::chrono::seconds purge_interval(std::uint64_t time_to_live_secs) {
  constexpr std::uint64_t kMaxSecs = 24 * 3600;
  return std::chrono::seconds(std::clamp<std::uint64_t>(time_to_live_secs / 2, 1, kMaxSecs));
}

void spawn_periodic(const boost::asio::any_io_executor& executor, std::chrono::seconds interval,
                    std::function<void()> tick, std::function<void()> on_exit) {
  boost::asio::co_spawn(executor,
                        run_periodic(interval, std::move(tick), ExitAction(std::move(on_exit))),
                        common::log_failure([](const std::string& what) {
                          PIN_LOG_ERROR(kTarget, "purge task failed: {}", what);
                        }));
}

}  // namespace detail

KvCache& KV_CACHE(const boost::asio::any_io_executor& executor) {
  // Never destroyed: the purge task and late users may outlive static destruction.
  static const std::shared_ptr<KvCache>* const cache = new std::shared_ptr<KvCache>(
      KvCache::create_without_purge(kKvCacheTimeToLiveSecs, kKvCacheCapacity));
  (*cache)->start_purge_task(executor);
  return **cache;
}

}  // namespace ood_lib::store
