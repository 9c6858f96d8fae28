// The open connections of one serving thread, for the two moments the server reaches into them
// from outside: when it is full (the connection that has waited longest for its next request is
// closed to make room) and when it drains (every connection that waits is closed at once, the
// rest at the deadline).
//
// A connection is only ever touched on its own serving thread; the registry hands out weak
// handles, and the closing itself is posted to that thread. The mutex guards the two lists only:
// it is taken twice per request by the connection's own thread (begin and end of a wait) and
// rarely by the acceptor, so it is uncontended.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/intrusive/list.hpp>

namespace engine {

namespace registry_detail {
namespace bi = boost::intrusive;
struct AllTag;
struct WaitingTag;
using AllHook = bi::list_base_hook<bi::tag<AllTag>, bi::link_mode<bi::safe_link>>;
using WaitingHook = bi::list_base_hook<bi::tag<WaitingTag>, bi::link_mode<bi::safe_link>>;
}  // namespace registry_detail

// The base of a connection that a ConnectionRegistry lists.
class Registered : public registry_detail::AllHook, public registry_detail::WaitingHook {
 private:
  template <class T>
  friend class ConnectionRegistry;
  std::chrono::steady_clock::time_point waiting_since_;
};

// T derives from Registered and from std::enable_shared_from_this<T>.
template <class T>
class ConnectionRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  using Executor = boost::asio::io_context::executor_type;

  explicit ConnectionRegistry(Executor executor) : executor_(executor) {}
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // The serving thread of the connections listed here.
  Executor executor() const { return executor_; }

  // A new connection: it waits for its first request from `now` on.
  void add(T& c, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    all_.push_back(c);
    c.waiting_since_ = now;
    waiting_.push_back(c);
  }
  // Before the connection goes; also when it still waits.
  void remove(T& c) {
    std::lock_guard lock(mutex_);
    unlink_waiting(c);
    if (static_cast<registry_detail::AllHook&>(c).is_linked()) all_.erase(all_.iterator_to(c));
  }

  // The connection waits for its next request from `now` on (also when it was listed as
  // waiting already: a new connection's first wait).
  void begin_wait(T& c, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    unlink_waiting(c);
    c.waiting_since_ = now;
    waiting_.push_back(c);  // the list stays in the order of waiting_since_
  }
  // It has a request (or no longer waits); also when it was taken off the list meanwhile.
  void end_wait(T& c) {
    std::lock_guard lock(mutex_);
    unlink_waiting(c);
  }

  // Since when the connection that has waited longest waits; nothing when none does.
  std::optional<Clock::time_point> longest_wait() const {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return std::nullopt;
    return waiting_.front().waiting_since_;
  }
  // Takes the connection that has waited longest off the list (false when none waits); it is
  // handed out expired when it is being destroyed.
  bool take_longest_waiting(std::weak_ptr<T>& out) {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return false;
    T& c = waiting_.front();
    waiting_.pop_front();
    out = c.weak_from_this();
    return true;
  }
  // Takes every waiting connection off the list. Call on the serving thread.
  std::vector<std::shared_ptr<T>> take_waiting() {
    std::vector<std::shared_ptr<T>> out;
    std::lock_guard lock(mutex_);
    while (!waiting_.empty()) {
      T& c = waiting_.front();
      waiting_.pop_front();
      if (auto p = c.weak_from_this().lock()) out.push_back(std::move(p));
    }
    return out;
  }
  // Every connection. Call on the serving thread.
  std::vector<std::shared_ptr<T>> all() const {
    std::vector<std::shared_ptr<T>> out;
    std::lock_guard lock(mutex_);
    for (const T& c : all_) {
      if (auto p = c.weak_from_this().lock()) out.push_back(std::const_pointer_cast<T>(p));
    }
    return out;
  }

 private:
  void unlink_waiting(T& c) {
    if (static_cast<registry_detail::WaitingHook&>(c).is_linked())
      waiting_.erase(waiting_.iterator_to(c));
  }

  using AllList =
      registry_detail::bi::list<T, registry_detail::bi::base_hook<registry_detail::AllHook>,
                                registry_detail::bi::constant_time_size<false>>;
  using WaitingList =
      registry_detail::bi::list<T, registry_detail::bi::base_hook<registry_detail::WaitingHook>,
                                registry_detail::bi::constant_time_size<false>>;

  Executor executor_;
  mutable std::mutex mutex_;
  AllList all_;
  WaitingList waiting_;
};

}  // namespace engine
