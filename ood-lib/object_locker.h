// Named locks that serialise work on one resource across all coroutines of the process.
//
// Waiters are granted strictly first come, first served: a released name passes straight to the
// front waiter and is never seen free while someone queues, so nobody can barge in. Different
// names never block each other.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ood-lib/future_helper.h"

namespace ood_lib {

class LockerManager {
 public:
  LockerManager() = default;
  LockerManager(const LockerManager&) = delete;
  LockerManager& operator=(const LockerManager&) = delete;

  // Completes once the caller holds `name`; never fails and never times out. A waiting request
  // that is cancelled (its co_await ends with operation_aborted, thrown as
  // boost::system::system_error like any Asio operation awaited with use_awaitable) or whose
  // coroutine is destroyed is withdrawn; if the name had already been handed to it, the name is
  // passed on, so an abandoned request never keeps it held.
  boost::asio::awaitable<void> lock(std::string name);

  // Releases `name`, handing it to the front waiter if any. Releasing a name that was never
  // locked is a fatal internal error.
  void unlock(std::string_view name);

  // What the table holds for one name, for diagnostics and tests.
  struct EntryState {
    bool locked = false;
    std::size_t waiters = 0;
    bool operator==(const EntryState&) const = default;
  };
  std::optional<EntryState> entry(std::string_view name) const;

 private:
  using WaitState = SimpleFutureState<std::monostate>;

  struct LockerState {
    bool locked = false;
    std::deque<std::shared_ptr<WaitState>> waiters;
  };

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using Table = std::unordered_map<std::string, LockerState, NameHash, std::equal_to<>>;

  // Withdraws a request that stopped waiting without taking the name.
  class PendingRequest;

  void withdraw(const std::string& name, const std::shared_ptr<WaitState>& request);
  // With mutex_ held: the name passes to the front waiter, or becomes idle.
  static void hand_over_locked(LockerState& state);

  mutable std::mutex mutex_;  // guards lockers_; never held across a wait
  Table lockers_;             // entries are kept once created, idle when unlocked
};

// The process-wide lock table, created on first use and never destroyed, so that locks released
// late during process exit still find it.
LockerManager& LOCK_MANAGER();

// Holding a Locker means holding the lock on its name; destroying it releases the name.
class Locker {
 public:
  // Waits on LOCK_MANAGER() until `name` is held. Cancellation behaves as for
  // LockerManager::lock.
  static boost::asio::awaitable<Locker> get_locker(std::string name);

  Locker(Locker&& other) noexcept : name_(std::exchange(other.name_, std::nullopt)) {}
  Locker& operator=(Locker&& other) noexcept;
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;
  ~Locker();

  // Empty after the Locker was moved from.
  const std::optional<std::string>& name() const { return name_; }

 private:
  explicit Locker(std::string name) : name_(std::move(name)) {}
  void release();

  std::optional<std::string> name_;
};

// A value together with the lock that protects it. Members are destroyed in reverse order, so
// `locker` (declared last) releases the name before `obj` is destroyed.
template <class T>
struct GuardObject {
  T obj;
  Locker locker;
};

}  // namespace ood_lib
