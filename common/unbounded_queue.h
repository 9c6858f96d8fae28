// Unbounded multi-producer, single-consumer queue with a blocking receive.
//
// send() never waits for the receiver (only for the in-memory push under the mutex). receive()
// blocks until an item arrives, and fails at once, without spinning, when the queue was closed
// or no sender is left, or when the caller's stop token is triggered. Items are delivered in
// send order.
//
//   auto [tx, rx] = common::unbounded_channel<Record>();
//   tx.send(record);                      // any thread; copies of tx are more senders
//   auto r = rx.receive(stop_token);      // one consumer thread
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace common {

enum class RecvError {
  Disconnected,  // queue empty and every sender gone
  Closed,        // queue empty and closed by the receiving side
  Stopped,       // the caller's stop token was triggered
};

inline std::string_view to_string(RecvError e) {
  switch (e) {
    case RecvError::Disconnected:
      return "no sender left";
    case RecvError::Closed:
      return "queue closed";
    case RecvError::Stopped:
      return "stop requested";
  }
  return "unknown";
}

namespace detail {
template <class T>
struct QueueState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<T> items;
  std::size_t senders = 0;
  bool closed = false;
};
}  // namespace detail

template <class T>
class UnboundedReceiver;

template <class T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) { attach(); }
  UnboundedSender(UnboundedSender&& other) noexcept : state_(std::move(other.state_)) {}
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedSender() { detach(); }

  // Queues the item; false (item dropped) when the receiving side is closed or gone.
  bool send(T item) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return false;
      state_->items.push_back(std::move(item));
    }
    state_->cv.notify_one();
    return true;
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();

  explicit UnboundedSender(std::shared_ptr<detail::QueueState<T>> state)
      : state_(std::move(state)) {
    attach();
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    // The receiver may be blocked waiting for an item that can no longer come.
    if (last) state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
  // Senders see a dropped receiver as a closed queue.
  ~UnboundedReceiver() { close(); }

  // Blocks until an item is there. Fails once the queue is empty and either closed or without
  // senders, or as soon as `stop` is triggered (queued items stay queued).
  Result<T, RecvError> receive(std::stop_token stop = {}) const {
    if (!state_) return unexpected(RecvError::Closed);
    std::unique_lock lock(state_->mu);
    auto& s = *state_;
    const bool ready =
        s.cv.wait(lock, stop, [&s] { return !s.items.empty() || s.closed || s.senders == 0; });
    if (!ready) return unexpected(RecvError::Stopped);
    return pop_locked();
  }

  // Refuses further sends and wakes a blocked receive; items already queued can still be
  // received. Safe to call from any thread.
  void close() const {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    state_->cv.notify_all();
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();

  explicit UnboundedReceiver(std::shared_ptr<detail::QueueState<T>> state)
      : state_(std::move(state)) {}

  // Caller holds the mutex.
  Result<T, RecvError> pop_locked() const {
    auto& s = *state_;
    if (s.items.empty()) return unexpected(s.closed ? RecvError::Closed : RecvError::Disconnected);
    T item = std::move(s.items.front());
    s.items.pop_front();
    return item;
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// A new queue with one sender and its receiver.
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace common
