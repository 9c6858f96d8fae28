/*
 * Checks how MemCache ages, evicts and purges entries, how its purge task starts and stops, and
 * the fixed settings of KV_CACHE. The fixture's caches have no purge task and read time from a
 * FakeClock, so an entry ages only when a test moves `now`. The purge task test mixes two times:
 * entry age follows the fake clock, while the task's timer runs on a real io_context. KV_CACHE
 * outlives the test that fills it, so that test removes its entry again.
 */
#include "ood-lib/store/mem_cache.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace ood_lib::store {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  CacheClock::time_point now{CacheClock::duration(1'000'000'000)};
  CacheNow source() {
    // The cache reads `now` through the captured pointer, so later changes to it are seen, and the
    // FakeClock must outlive every cache that uses this source.
    return [this] { return now; };
  }
};

using Cache = MemCache<std::string, int>;

class MemCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<Cache> make(std::uint64_t ttl, std::size_t capacity) {
    return Cache::create_without_purge(ttl, capacity, clock_.source());
  }
  // A cache of capacity 3 holding a=1, b=2, c=3, "a" least recently used.
  std::shared_ptr<Cache> full_abc() {
    auto cache = make(300, 3);
    cache->insert("a", 1);
    cache->insert("b", 2);
    cache->insert("c", 3);
    return cache;
  }
  FakeClock clock_;
};

TEST_F(MemCacheTest, EntryExpiresTimeToLiveAfterItsLastUse) {
  struct Case {
    std::chrono::seconds idle;
    bool present;
  };
  for (const auto& c :
       {Case{299s, true}, Case{300s, false}, Case{301s, false}, Case{10000s, false}}) {
    auto cache = make(300, 16);
    cache->insert("k", 1);
    // The clock is not set back between cases; each case counts its idle time from its own fresh
    // insert. At exactly 300 s the entry is already gone, so it lives only while its age is below
    // the limit.
    clock_.now += c.idle;
    EXPECT_EQ(cache->get("k").has_value(), c.present) << "idle " << c.idle.count() << " s";
    EXPECT_EQ(cache->size(), c.present ? 1u : 0u) << "an expired entry must be purged";
  }
}

TEST_F(MemCacheTest, ReadingEvery200SecondsKeepsAnEntryIndefinitely) {
  auto cache = make(300, 16);
  cache->insert("read", 1);
  cache->insert("idle", 2);
  for (int i = 0; i < 20; ++i) {
    // Without a refresh on read, the second pass would find the entry 400 s old and fail.
    clock_.now += 200s;
    ASSERT_EQ(cache->get("read"), 1) << "read " << i;
  }
  EXPECT_FALSE(cache->get("idle"));
}

TEST_F(MemCacheTest, ReplacingAValueRestartsItsAge) {
  auto cache = make(300, 16);
  cache->insert("k", 1);
  clock_.now += 200s;
  cache->insert("k", 2);
  clock_.now += 200s;
  EXPECT_EQ(cache->get("k"), 2);
}

TEST_F(MemCacheTest, InsertAndPurgeDropExpiredEntries) {
  auto cache = make(300, 16);
  cache->insert("old", 1);
  clock_.now += 301s;
  cache->insert("new", 2);
  EXPECT_EQ(cache->size(), 1u);
  clock_.now += 301s;
  cache->purge();
  EXPECT_EQ(cache->size(), 0u);
}

TEST_F(MemCacheTest, NewKeyInAFullCacheEvictsTheLeastRecentlyUsed) {
  auto cache = full_abc();
  ASSERT_EQ(cache->get("a"), 1);  // "b" is now the least recently used
  cache->insert("d", 4);
  EXPECT_EQ(cache->size(), 3u);
  EXPECT_FALSE(cache->get("b"));
  EXPECT_EQ(cache->get("a"), 1);
  EXPECT_EQ(cache->get("c"), 3);
  EXPECT_EQ(cache->get("d"), 4);
}

TEST_F(MemCacheTest, ReinsertingAnExistingKeyEvictsNothing) {
  auto cache = full_abc();
  cache->insert("a", 10);
  EXPECT_EQ(cache->size(), 3u);
  EXPECT_EQ(cache->get("a"), 10);
  EXPECT_EQ(cache->get("b"), 2);
  EXPECT_EQ(cache->get("c"), 3);
}

TEST_F(MemCacheTest, RemoveReturnsTheValueAndForgetsTheKey) {
  auto cache = make(300, 3);
  cache->insert("a", 1);
  EXPECT_EQ(cache->remove("a"), 1);
  EXPECT_FALSE(cache->remove("a"));
  EXPECT_FALSE(cache->get("a"));
}

TEST_F(MemCacheTest, DegenerateSettings) {
  auto no_room = make(300, 0);
  no_room->insert("a", 1);
  EXPECT_EQ(no_room->size(), 0u);

  // An age of 0 already reaches a limit of 0, so the entry is expired without the clock moving.
  auto no_life = make(0, 4);
  no_life->insert("a", 1);
  EXPECT_FALSE(no_life->get("a"));

  // This many seconds does not fit in a signed 64-bit count, so a plain conversion could not hold
  // it; fifty years later the entry must still be there.
  auto forever = make(std::numeric_limits<std::uint64_t>::max(), 4);
  forever->insert("a", 1);
  clock_.now += std::chrono::hours(24 * 365 * 50);
  EXPECT_EQ(forever->get("a"), 1);
}

TEST(MemCachePurgeTask, IntervalIsHalfTheTimeToLiveWithinBounds) {
  struct Case {
    std::uint64_t ttl;
    std::chrono::seconds interval;
  };
  // Integer halves: 301 gives 150 and 3 gives 1; 1 and 0 both give 0, which is raised to one
  // second, and the largest value is capped at a day.
  for (const auto& c : {Case{300, 150s}, Case{301, 150s}, Case{3, 1s}, Case{1, 1s}, Case{0, 1s},
                        Case{std::numeric_limits<std::uint64_t>::max(), 86400s}}) {
    EXPECT_EQ(detail::purge_interval(c.ttl), c.interval) << "ttl " << c.ttl;
  }
}

TEST(MemCachePurgeTask, PurgesAnIdleCacheAndIsRestartedAfterItsContextDies) {
  FakeClock clock;
  std::weak_ptr<Cache> weak;
  {
    boost::asio::io_context io;
    auto cache = Cache::create(2, 16, io.get_executor(), clock.source());
    weak = cache;
    cache->insert("k", 1);
    cache.reset();  // the task's own reference keeps the cache alive
    // Puts the entry past its 2 s limit before the timer, which waits in real time, fires.
    clock.now += 3s;
    io.run_for(1500ms);  // one purge period of one second
    // `alive` is declared after `io` and so is released first; destroying `io` then drops the task
    // and with it the last reference.
    auto alive = weak.lock();
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->size(), 0u);
    EXPECT_TRUE(alive->purge_task_running());
  }
  EXPECT_TRUE(weak.expired()) << "the dead task must let go of the cache";

  auto cache = Cache::create_without_purge(2, 16, clock.source());
  {
    boost::asio::io_context never_run;
    cache->start_purge_task(never_run.get_executor());
    EXPECT_TRUE(cache->purge_task_running());
  }
  EXPECT_FALSE(cache->purge_task_running()) << "a task that never started must not count";

  boost::asio::io_context first;
  cache->start_purge_task(first.get_executor());
  first.poll();
  {
    boost::asio::io_context gone;
    cache->start_purge_task(gone.get_executor());  // already running on `first`: no second task
  }
  // Had the second call moved the task to `gone`, the end of that context would have stopped it.
  EXPECT_TRUE(cache->purge_task_running());
}

TEST(KvCache, IsOneProcessWideCacheWithFixedSettings) {
  boost::asio::io_context io;
  KvCache& cache = KV_CACHE(io.get_executor());
  EXPECT_EQ(&cache, &KV_CACHE(io.get_executor()));
  EXPECT_EQ(cache.time_to_live_secs(), 300u);
  EXPECT_EQ(cache.capacity(), 4096u);
  std::array<std::uint8_t, stack::ObjId::kSize> bytes{};
  bytes[0] = 7;
  const stack::ObjId id(bytes);
  cache.insert(id, {1, 2, 3});
  EXPECT_EQ(cache.get(id), (std::vector<std::uint8_t>{1, 2, 3}));
  cache.remove(id);
}

}  // namespace
}  // namespace ood_lib::store
