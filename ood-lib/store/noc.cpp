/*
 * Routes reads, writes and deletes of encoded objects through KV_CACHE before they reach the
 * object stack. Each method first awaits its own coroutine's executor, because KV_CACHE takes one
 * as its argument, and each stack call carries the options built by noc_common(). A stack error
 * ends the method early and goes to the caller.
 */
#include "ood-lib/store/noc.h"

#include <boost/asio/this_coro.hpp>

#include "ood-lib/store/mem_cache.h"

namespace ood_lib::store {

namespace {

// The local named-object store, no target, no application id, flags 0.
stack::NonCommon noc_common() {
  stack::NonCommon common;
  common.level = stack::NonApiLevel::Noc;
  return common;
}

}  // namespace

stack::Task<Bytes> NOCStoreConnection::get_value(stack::ObjId key) {
  auto& cache = KV_CACHE(co_await boost::asio::this_coro::executor);
  if (auto hit = cache.get(key)) co_return std::move(*hit);

  CO_TRY_ASSIGN(auto reply, co_await stack_->get_object(key, std::nullopt, noc_common()));
  co_return std::move(reply.object_raw);
}

stack::Task<void> NOCStoreConnection::put_value(stack::ObjId key, Bytes value) {
  auto& cache = KV_CACHE(co_await boost::asio::this_coro::executor);
  // Passed without a move, because the stack request below still needs the bytes.
  cache.insert(key, value);

  CO_TRY(co_await stack_->put_object(key, std::move(value), stack::AccessString::default_value(),
                                     noc_common()));
  co_return stack::StackResult<void>{};
}

stack::Task<std::optional<Bytes>> NOCStoreConnection::delete_value(stack::ObjId key) {
  auto& cache = KV_CACHE(co_await boost::asio::this_coro::executor);
  cache.remove(key);

  CO_TRY_ASSIGN(auto reply, co_await stack_->delete_object(key, std::nullopt, noc_common()));
  co_return std::move(reply);
}

}  // namespace ood_lib::store
