// How a journal operation hands its result back: a move-only callback run once on the writer
// thread after the commit. For Asio callers it posts the caller's completion handler to the
// handler's associated executor (a batch's handlers together, see GroupedDelivery), which counts as
// having work until then (an io_context does not run out of work while a coroutine awaits its
// commit). For blocking callers it fulfils a promise.
#pragma once

#include <future>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "journal/types.h"

namespace journal {

template <class T>
class Completion {
 public:
  Completion() = default;
  template <class F>
  explicit Completion(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}

  // Runs the callback; a Completion is used once.
  void operator()(Result<T> result) {
    auto impl = std::move(impl_);
    impl->call(std::move(result));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(Result<T> result) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void call(Result<T> result) override { f(std::move(result)); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// The completion token of a caller that may block its thread: the operation waits for its
// result and returns it (see journal.h).
struct Blocking {};
inline constexpr Blocking blocking{};

namespace detail {

// One Asio handler with its result, ready to run on its executor.
struct Delivery {
  virtual ~Delivery() = default;
  virtual void run() = 0;
};

template <class F>
struct DeliveryOf final : Delivery {
  explicit DeliveryOf(F f) : f(std::move(f)) {}
  void run() override { f(); }
  F f;
};

// The handlers a thread completes inside one GroupedDelivery, by executor: each executor gets
// one post for all of its handlers, run in the order they were completed.
class DeliveryGroup {
 public:
  using Executor = boost::asio::any_io_executor;
  using List = std::vector<std::unique_ptr<Delivery>>;

  // The group the calling thread collects into; none outside a GroupedDelivery.
  static DeliveryGroup*& current() {
    static thread_local DeliveryGroup* group = nullptr;
    return group;
  }

  void add(const Executor& executor, std::unique_ptr<Delivery> delivery) {
    for (auto& [target, list] : groups_) {
      if (target == executor) {
        list.push_back(std::move(delivery));
        return;
      }
    }
    groups_.emplace_back(executor, List{}).second.push_back(std::move(delivery));
  }

  void post_all() {
    for (auto& [target, list] : groups_) post_list(target, std::move(list));
    groups_.clear();
  }

 private:
  static void post_list(const Executor& target, List list) {
    boost::asio::post(target, [target, list = std::move(list)]() mutable {
      for (std::size_t i = 0; i < list.size(); ++i) {
        try {
          list[i]->run();
        } catch (...) {
          // As separate posts would have had it: the handlers after the one that threw still
          // run, at the executor's next turn.
          list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          if (!list.empty()) post_list(target, std::move(list));
          throw;
        }
      }
    });
  }

  std::vector<std::pair<Executor, List>> groups_;
};

// Wraps an Asio completion handler of signature void(Result<T>).
//
// The handler's executor counts as busy until the handler has run; the count is let go on that
// executor's own thread, inside the handler. The writer's thread posts through an untracked
// copy, so nothing it still holds after the post touches the io_context: once the handler has
// run, its owner may destroy the io_context at once.
template <class T, class Handler>
Completion<T> completion_for(Handler handler) {
  auto executor = boost::asio::get_associated_executor(handler);
  auto work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
  auto target = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.untracked);
  return Completion<T>([handler = std::move(handler), work = std::move(work),
                        target = std::move(target)](Result<T> result) mutable {
    auto run = [handler = std::move(handler), work = std::move(work),
                result = std::move(result)]() mutable {
      [[maybe_unused]] const auto held = std::move(work);  // let go once the handler ran
      std::move(handler)(std::move(result));
    };
    if constexpr (std::is_constructible_v<DeliveryGroup::Executor, decltype(target)>) {
      if (DeliveryGroup* group = DeliveryGroup::current()) {
        group->add(DeliveryGroup::Executor(target),
                   std::make_unique<DeliveryOf<decltype(run)>>(std::move(run)));
        return;
      }
    }
    boost::asio::post(target, std::move(run));
  });
}

// Submits with a promise and waits for the result on the calling thread.
template <class T, class Submit>
Result<T> wait_for(Submit&& submit) {
  std::promise<Result<T>> promise;
  auto future = promise.get_future();
  // The promise lives in the callback, so the writer never touches a dead caller's frame.
  std::forward<Submit>(submit)(
      Completion<T>([promise = std::move(promise)](Result<T> result) mutable {
        promise.set_value(std::move(result));
      }));
  return future.get();
}

}  // namespace detail

// While one lives, the Asio completions its thread runs are collected, and posted when it ends:
// one post per executor instead of one per operation. A batch's results would otherwise each
// wake their serving thread, which then contends with the writer for the executor's queue.
class GroupedDelivery {
 public:
  GroupedDelivery() : outer_(detail::DeliveryGroup::current()) {
    detail::DeliveryGroup::current() = &group_;
  }
  ~GroupedDelivery() {
    detail::DeliveryGroup::current() = outer_;
    group_.post_all();
  }
  GroupedDelivery(const GroupedDelivery&) = delete;
  GroupedDelivery& operator=(const GroupedDelivery&) = delete;

 private:
  detail::DeliveryGroup group_;
  detail::DeliveryGroup* outer_;
};

}  // namespace journal
