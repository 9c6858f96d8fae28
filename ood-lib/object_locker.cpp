/*
 * Implements named locks for coroutines with a mutex-guarded table and one-shot futures. A free
 * name is taken at once; otherwise the request joins that name's queue and the coroutine suspends.
 * Releasing a name gives it to the front request while it stays marked as locked, so ownership
 * moves before the new holder resumes. A request abandoned in between is either removed from the
 * queue or, if it already owns the name, passes it on. Locker ties a name held in the process-wide
 * table to the lifetime of an object.
 */
#include "ood-lib/object_locker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "logger/logger.h"

namespace ood_lib {

namespace {

constexpr const char* kTarget = "ood_lib::object_locker";

[[noreturn]] void fatal_unknown_name() {
  std::fputs("assertion failed: false\n", stderr);
  std::abort();
}

}  // namespace

// Lives in the waiting coroutine's frame: unless dismissed after the grant was received, its
// destructor (cancellation or destruction of the coroutine) withdraws the request.
class LockerManager::PendingRequest {
 public:
  PendingRequest(LockerManager& manager, const std::string& name,
                 std::shared_ptr<WaitState> request)
      : manager_(manager), name_(name), request_(std::move(request)) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() {
    if (request_) manager_.withdraw(name_, request_);
  }

  void dismiss() { request_.reset(); }

 private:
  LockerManager& manager_;
  // Refers to the parameter of lock(), which lives in the same coroutine frame and outlives this
  // object.
  const std::string& name_;
  std::shared_ptr<WaitState> request_;
};

boost::asio::awaitable<void> LockerManager::lock(std::string name) {
  std::shared_ptr<WaitState> request;
  {
    std::lock_guard guard(mutex_);
    auto [it, inserted] = lockers_.try_emplace(name);
    LockerState& state = it->second;
    if (!state.locked) {
      state.locked = true;
    } else {
      // Queued under the same mutex hold as the check above; otherwise an unlock in between could
      // find no waiter, free the name and leave this request parked.
      request = WaitState::create();
      state.waiters.push_back(request);
    }
  }
  if (request) {
    PIN_LOG_DEBUG(kTarget, "LockerManager:waiting locker {}", name);
    PendingRequest pending(*this, name, request);
    // The grant may arrive before this wait starts, since the mutex is already released; the
    // completed state then delivers it without parking.
    auto [ec, granted] = co_await SimpleFuture<std::monostate>(request).async_wait(
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);  // `pending` withdraws the request
    pending.dismiss();
  }
  PIN_LOG_DEBUG(kTarget, "LockerManager:get locker {}", name);
}

void LockerManager::unlock(std::string_view name) {
  {
    std::lock_guard guard(mutex_);
    auto it = lockers_.find(name);
    if (it == lockers_.end()) fatal_unknown_name();
    hand_over_locked(it->second);
  }
  PIN_LOG_DEBUG(kTarget, "LockerManager:free locker {}", name);
}

void LockerManager::withdraw(const std::string& name, const std::shared_ptr<WaitState>& request) {
  {
    std::lock_guard guard(mutex_);
    auto it = lockers_.find(name);
    if (it == lockers_.end()) fatal_unknown_name();
    auto& waiters = it->second.waiters;
    // Requests are matched by pointer. With B and C queued, withdrawing B just leaves C in the
    // queue. If B is no longer there, hand_over_locked has already popped it, so B owns the name
    // and C must get it now.
    auto pos = std::find(waiters.begin(), waiters.end(), request);
    if (pos != waiters.end()) {
      waiters.erase(pos);
      return;
    }
    // The name was handed to this request before it was abandoned: pass it on.
    hand_over_locked(it->second);
  }
  PIN_LOG_DEBUG(kTarget, "LockerManager:free locker {}", name);
}

void LockerManager::hand_over_locked(LockerState& state) {
  if (state.waiters.empty()) {
    state.locked = false;
    return;
  }
  auto next = std::move(state.waiters.front());
  state.waiters.pop_front();
  // Only posts the waiter's resumption; `locked` stays true so nobody barges in meanwhile.
  WaitState::set_complete(next, {});
}

std::optional<LockerManager::EntryState> LockerManager::entry(std::string_view name) const {
  std::lock_guard guard(mutex_);
  auto it = lockers_.find(name);
  // nullopt means the name was never requested; a released name still has an entry, with locked
  // false and no waiters.
  if (it == lockers_.end()) return std::nullopt;
  return EntryState{it->second.locked, it->second.waiters.size()};
}

LockerManager& LOCK_MANAGER() {
  static LockerManager* const manager = new LockerManager();
  return *manager;
}

boost::asio::awaitable<Locker> Locker::get_locker(std::string name) {
  // lock() gets a copy because the name is still needed for the Locker. If the wait throws, no
  // Locker is built and there is nothing to release.
  co_await LOCK_MANAGER().lock(name);
  co_return Locker(std::move(name));
}

Locker& Locker::operator=(Locker&& other) noexcept {
  // Without this check, self-assignment would release the name and leave the Locker empty.
  if (this != &other) {
    release();
    name_ = std::exchange(other.name_, std::nullopt);
  }
  return *this;
}

Locker::~Locker() {
  release();
}

void Locker::release() {
  // The exchange empties name_ first, so a repeated release does nothing; the temporary string
  // lives until unlock() returns.
  if (name_) LOCK_MANAGER().unlock(*std::exchange(name_, std::nullopt));
}

}  // namespace ood_lib
