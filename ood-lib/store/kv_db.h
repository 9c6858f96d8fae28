// An asynchronous key-value store. Implementations are shared between coroutines and threads;
// each operation is its own awaitable, so callers can use any implementation through this
// interface.
#pragma once

#include <optional>

#include "stack/client.h"

namespace ood_lib::store {

template <class K, class V>
class KVDB {
 public:
  virtual ~KVDB() = default;

  virtual stack::Task<V> get_value(K key) = 0;
  virtual stack::Task<void> put_value(K key, V value) = 0;
  // On success, the deleted value when the store reported it.
  virtual stack::Task<std::optional<V>> delete_value(K key) = 0;
};

}  // namespace ood_lib::store
