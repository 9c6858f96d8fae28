// How a journal operation hands its result back: a move-only callback run once on the writer
// thread after the commit. For Asio callers it posts the caller's completion handler to the
// handler's associated executor, which counts as having work until then (an io_context does
// not run out of work while a coroutine awaits its commit). For blocking callers it fulfils a
// promise.
#pragma once

#include <future>
#include <memory>
#include <utility>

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
    boost::asio::post(target, [handler = std::move(handler), work = std::move(work),
                               result = std::move(result)]() mutable {
      [[maybe_unused]] const auto held = std::move(work);  // let go once the handler ran
      std::move(handler)(std::move(result));
    });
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
}  // namespace journal
