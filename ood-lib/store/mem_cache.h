// A thread-safe, size-bounded LRU cache whose entries expire a fixed time after their last
// insert or read, with a detached purge task that drops expired entries even when the cache is
// idle.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "stack/obj_id.h"

namespace ood_lib::store {

using CacheClock = std::chrono::steady_clock;
// Source of the current time; injectable so that expiry can be tested without waiting.
using CacheNow = std::function<CacheClock::time_point()>;

namespace detail {

// The period of a purge task for a given time to live: half of it, at least one second (so that
// a tiny time to live cannot turn the task into a busy loop) and at most a day (far below the
// range of the timer's clock).
std::chrono::seconds purge_interval(std::uint64_t time_to_live_secs);

// Runs `tick` every `interval` in a detached coroutine on `executor`; `on_exit` runs when the
// coroutine ends (its execution context was shut down). Both callables stay alive until then.
void spawn_periodic(const boost::asio::any_io_executor& executor, std::chrono::seconds interval,
                    std::function<void()> tick, std::function<void()> on_exit);

}  // namespace detail

template <class K, class V>
class MemCache : public std::enable_shared_from_this<MemCache<K, V>> {
  struct Private {};

 public:
  // A cache without a purge task; create() is the usual way in.
  MemCache(Private, std::uint64_t time_to_live_secs, std::size_t capacity, CacheNow now)
      : time_to_live_(ttl_duration(time_to_live_secs)),
        time_to_live_secs_(time_to_live_secs),
        capacity_(capacity),
        now_(std::move(now)) {}

  // A shared cache whose purge task runs on `executor`.
  static std::shared_ptr<MemCache> create(std::uint64_t time_to_live_secs, std::size_t capacity,
                                          const boost::asio::any_io_executor& executor,
                                          CacheNow now = &CacheClock::now) {
    auto cache = create_without_purge(time_to_live_secs, capacity, std::move(now));
    cache->start_purge_task(executor);
    return cache;
  }

  static std::shared_ptr<MemCache> create_without_purge(std::uint64_t time_to_live_secs,
                                                        std::size_t capacity,
                                                        CacheNow now = &CacheClock::now) {
    return std::make_shared<MemCache>(Private{}, time_to_live_secs, capacity, std::move(now));
  }

  // Starts the purge task on `executor` unless one is running. The task holds its own reference
  // to the cache; if its execution context is shut down, a later call starts a new one.
  void start_purge_task(const boost::asio::any_io_executor& executor) {
    if (purge_running_.exchange(true)) return;
    auto self = this->shared_from_this();
    detail::spawn_periodic(
        executor, detail::purge_interval(time_to_live_secs_), [self] { self->purge(); },
        [self] { self->purge_running_.store(false); });
  }

  bool purge_task_running() const { return purge_running_.load(); }

  // A copy of the value; a hit becomes the most recently used entry and its age restarts.
  std::optional<V> get(const K& key) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    purge_locked(now);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    touch_locked(it->second, now);
    return it->second->value;
  }

  // Stores or replaces the value. A new key in a full cache first evicts the least recently
  // used entry; replacing an existing key evicts nothing.
  void insert(K key, V value) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    purge_locked(now);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->value = std::move(value);
      touch_locked(it->second, now);
      return;
    }
    if (capacity_ == 0) return;
    if (entries_.size() >= capacity_) {
      index_.erase(entries_.back().key);
      entries_.pop_back();
    }
    entries_.push_front(Entry{key, std::move(value), now});
    index_.emplace(std::move(key), entries_.begin());
  }

  // Drops the key; returns the value it had, if any.
  std::optional<V> remove(const K& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second->value));
    entries_.erase(it->second);
    index_.erase(it);
    return value;
  }

  // Drops every expired entry.
  void purge() {
    std::lock_guard lock(mutex_);
    purge_locked(now_());
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  std::uint64_t time_to_live_secs() const { return time_to_live_secs_; }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    K key;
    V value;
    CacheClock::time_point stamp;  // last insert or read
  };
  using EntryList = std::list<Entry>;  // most recently used first

  static CacheClock::duration ttl_duration(std::uint64_t secs) {
    // Beyond a century the cache never expires anything in practice; clamping keeps the
    // arithmetic on the clock's 64-bit nanoseconds from overflowing.
    constexpr std::uint64_t kMaxSecs = 100ULL * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMaxSecs)));
  }

  void touch_locked(typename EntryList::iterator it, CacheClock::time_point now) {
    it->stamp = now;
    entries_.splice(entries_.begin(), entries_, it);
  }

  // Recency order is also stamp order, so expired entries form a tail of the list.
  void purge_locked(CacheClock::time_point now) {
    while (!entries_.empty() && now - entries_.back().stamp >= time_to_live_) {
      index_.erase(entries_.back().key);
      entries_.pop_back();
    }
  }

  const CacheClock::duration time_to_live_;
  const std::uint64_t time_to_live_secs_;
  const std::size_t capacity_;
  const CacheNow now_;
  std::atomic<bool> purge_running_{false};

  mutable std::mutex mutex_;  // guards entries_ and index_; held only for in-memory steps
  EntryList entries_;
  std::unordered_map<K, typename EntryList::iterator> index_;
};

// The process-wide cache of encoded named objects by id, shared by every store connection.
using KvCache = MemCache<stack::ObjId, std::vector<std::uint8_t>>;
inline constexpr std::uint64_t kKvCacheTimeToLiveSecs = 300;
inline constexpr std::size_t kKvCacheCapacity = 4096;

// Creates the process-wide cache on first use and makes sure its purge task runs on
// `executor` (a coroutine passes its own: co_await boost::asio::this_coro::executor). The cache
// lives until the process ends.
KvCache& KV_CACHE(const boost::asio::any_io_executor& executor);

}  // namespace ood_lib::store
