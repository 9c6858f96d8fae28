// A one-shot completion: one coroutine awaits it, any code on any thread completes it.
//
// The waiting side parks its completion handler (the waker) in the shared state; completing the
// state posts that handler to the waiter's own executor, so the waiter never runs inline on the
// completing thread nor under the state mutex. A parked wait counts as outstanding work on the
// waiter's executor, honours per-operation cancellation (it then completes with
// operation_aborted), and is dropped without being resumed when the waiter's execution context
// shuts down, which destroys the waiting coroutine as Asio does with its own pending operations.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace ood_lib {

namespace detail {

// A wait whose handler is parked and that its execution context may have to drop.
class ParkedWaiter {
 public:
  virtual ~ParkedWaiter() = default;
  // Destroys the parked handler without running it: its execution context is shutting down.
  virtual void drop_for_shutdown() = 0;
};

// Per execution context: the waits parked on it, so that shutting the context down destroys
// their handlers (and with them the waiting coroutines) instead of leaving them to be posted to
// a dead context later.
class WaiterRegistry final : public boost::asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static boost::asio::execution_context::id id;

  explicit WaiterRegistry(boost::asio::execution_context& context);

  // False once the context has shut down: the wait is then not tracked.
  bool add(const std::shared_ptr<ParkedWaiter>& waiter);
  void remove(const ParkedWaiter* waiter);

 private:
  void shutdown() override;

  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_map<const ParkedWaiter*, std::weak_ptr<ParkedWaiter>> parked_;
};

// The type-erased waker: schedules the parked handler with an outcome.
template <class T>
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake(boost::system::error_code ec, T value) = 0;
};

template <class T, class Handler, class WorkExecutor>
class HandlerWaker final : public Waker<T> {
 public:
  HandlerWaker(Handler handler, WorkExecutor work)
      : handler_(std::move(handler)), work_(std::move(work)) {}

  void wake(boost::system::error_code ec, T value) override {
    // Posting (not dispatching) keeps the completing thread from running the waiter inline.
    boost::asio::post(work_, boost::asio::append(std::move(handler_), ec, std::move(value)));
  }

 private:
  Handler handler_;
  WorkExecutor work_;  // keeps the waiter's executor from running out of work while parked
};

}  // namespace detail

// The shared state of a one-shot completion. T must be default-constructible and movable; the
// program uses T = std::monostate.
template <class T>
class SimpleFutureState final : public detail::ParkedWaiter,
                                public std::enable_shared_from_this<SimpleFutureState<T>> {
  struct Private {};

 public:
  explicit SimpleFutureState(Private) {}
  ~SimpleFutureState() override {
    if (registry_ != nullptr) registry_->remove(this);
  }
  SimpleFutureState(const SimpleFutureState&) = delete;
  SimpleFutureState& operator=(const SimpleFutureState&) = delete;

  static std::shared_ptr<SimpleFutureState> create() {
    return std::make_shared<SimpleFutureState>(Private{});
  }

  // Completes the state from any thread. A parked waiter is scheduled on its executor with the
  // value; otherwise the value is kept for the next wait. A completion after the value was
  // taken is ignored: the state is one-shot.
  static void set_complete(const std::shared_ptr<SimpleFutureState>& state, T value) {
    std::lock_guard lock(state->mutex_);
    if (state->consumed_) return;
    if (state->waker_) {
      auto waker = state->take_waker_locked();
      state->consumed_ = true;
      waker->wake({}, std::move(value));
      return;
    }
    state->result_ = std::move(value);
  }

  // True while a waiter is parked on the state.
  bool has_waiter() const {
    std::lock_guard lock(mutex_);
    return waker_ != nullptr;
  }

  // Starts one wait: completes at once (through the waiter's executor) when a value is ready,
  // else parks the handler. Only one wait may be parked and the value is delivered once: a
  // second concurrent wait fails with already_started, a wait after delivery with eof.
  template <class Handler>
  void start_wait(Handler handler) {
    namespace asio = boost::asio;
    auto executor = asio::get_associated_executor(handler, asio::system_executor());
    std::unique_lock lock(mutex_);
    if (result_ || consumed_ || waker_) {
      boost::system::error_code ec;
      T value{};
      if (result_) {
        value = std::move(*result_);
        result_.reset();
        consumed_ = true;
      } else {
        ec = consumed_ ? boost::system::error_code(asio::error::eof)
                       : boost::system::error_code(asio::error::already_started);
      }
      lock.unlock();
      asio::post(executor, asio::append(std::move(handler), ec, std::move(value)));
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto& registry =
        asio::use_service<detail::WaiterRegistry>(asio::query(executor, asio::execution::context));
    auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    waker_ = std::make_unique<detail::HandlerWaker<T, Handler, decltype(work)>>(std::move(handler),
                                                                                std::move(work));
    if (registry.add(this->shared_from_this())) registry_ = &registry;
    if (slot.is_connected()) slot.template emplace<CancelWait>(this->weak_from_this());
  }

  void drop_for_shutdown() override {
    std::unique_ptr<detail::Waker<T>> waker;
    {
      std::lock_guard lock(mutex_);
      if (registry_ == nullptr) return;
      registry_ = nullptr;  // the registry already forgot us
      waker = std::move(waker_);
    }
    // Destroying the handler may destroy the waiting coroutine, whose clean-up can take other
    // locks: no lock of ours is held here.
    waker.reset();
  }

 private:
  // Installed in the waiter's cancellation slot. Holds the state weakly: a stale copy left in
  // the slot after the wait ended finds no parked waker and does nothing.
  struct CancelWait {
    // Asio constructs the handler with parentheses, which clang before 16 does not accept for
    // an aggregate.
    explicit CancelWait(std::weak_ptr<SimpleFutureState> s) : state(std::move(s)) {}
    std::weak_ptr<SimpleFutureState> state;
    void operator()(boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto s = state.lock()) s->cancel_wait();
    }
  };

  void cancel_wait() {
    std::lock_guard lock(mutex_);
    if (!waker_) return;
    take_waker_locked()->wake(boost::asio::error::operation_aborted, T{});
  }

  std::unique_ptr<detail::Waker<T>> take_waker_locked() {
    if (registry_ != nullptr) {
      registry_->remove(this);
      registry_ = nullptr;
    }
    return std::move(waker_);
  }

  // Lock order: this mutex, then the registry's.
  mutable std::mutex mutex_;
  std::unique_ptr<detail::Waker<T>> waker_;
  std::optional<T> result_;
  bool consumed_ = false;
  detail::WaiterRegistry* registry_ = nullptr;  // set while the parked wait is tracked
};

// The awaiting side of a SimpleFutureState.
template <class T>
class SimpleFuture {
 public:
  explicit SimpleFuture(std::shared_ptr<SimpleFutureState<T>> state) : state_(std::move(state)) {}

  // Completion signature void(error_code, T); with use_awaitable, co_await yields the value.
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, T)>(
        [](auto handler, std::shared_ptr<SimpleFutureState<T>> state) {
          state->start_wait(std::move(handler));
        },
        token, state_);
  }

 private:
  std::shared_ptr<SimpleFutureState<T>> state_;
};

}  // namespace ood_lib
