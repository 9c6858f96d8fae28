/*
 * Runs NOCStoreConnection against a simulated stack process and checks which calls reach the stack
 * and what stays in the shared cache. Two probes tell the layers apart: cached() looks in KV_CACHE
 * directly, and requests_sent() on the client shows whether a call went out. Coroutines run on the
 * fixture's thread pool while wait_for hands their results to the test.
 */
#include "ood-lib/store/noc.h"

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "ood-lib/sim_fixture.h"
#include "ood-lib/store/mem_cache.h"
#include "ood-lib/synced_file_info_object.h"

namespace ood_lib::store {
namespace {

using sim_test::wait_for;
using stack::ObjId;
using stack::StackErrorCode;

class NOCStoreConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = sim_.open_client(pool_.get_executor()); }

  // A new object each time (its create time differs), so tests never share cache entries.
  static std::pair<ObjId, Bytes> fresh_object() {
    // Shared by all tests in the process, like the cache itself: the first object gets create time
    // 1001, the next 1002, and so each gets its own id.
    static std::uint64_t n = 0;
    auto info = SyncedFileInfo::create_at(ObjId{}, "p", UploadState::unset(), std::nullopt,
                                          std::nullopt, 1, 0, ++n + 1000, 1);
    return {info.object_id().value(), info.to_vec().value()};
  }

  std::optional<Bytes> cached(const ObjId& id) { return KV_CACHE(pool_.get_executor()).get(id); }

  // Members are destroyed in reverse order, so the client goes before the pool it runs on, and
  // both go before the simulator.
  sim_test::SimProcess sim_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<stack::StackClient> client_;
};

TEST_F(NOCStoreConnectionTest, PutThenGetIsServedFromTheCacheEvenWhenTheStackRefusedThePut) {
  NOCStoreConnection conn(client_);
  auto [id, bytes] = fresh_object();
  ASSERT_EQ(sim_.control(R"({"fail":{"path_prefix":"/non","method":"PUT","code":12}})"), 200);
  auto put = wait_for(pool_, conn.put_value(id, bytes));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().code(), StackErrorCode::PermissionDenied);

  // Counted after the refused put, so that only requests made by the read show up.
  const auto before = client_->requests_sent();
  auto got = wait_for(pool_, conn.get_value(id));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, bytes);
  EXPECT_EQ(client_->requests_sent(), before) << "a cache hit must not ask the stack";
}

TEST_F(NOCStoreConnectionTest, AMissIsAskedOfTheStackAndNotCached) {
  NOCStoreConnection conn(client_);
  auto [id, bytes] = fresh_object();
  auto missing = wait_for(pool_, conn.get_value(id));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), StackErrorCode::NotFound);
  EXPECT_FALSE(cached(id));

  // Stored behind the cache's back: found on the stack, and still not cached after the read.
  ASSERT_TRUE(wait_for(pool_, client_->put_object(id, bytes, std::nullopt)));
  auto got = wait_for(pool_, conn.get_value(id));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, bytes);
  EXPECT_FALSE(cached(id));
}

TEST_F(NOCStoreConnectionTest, DeleteDropsTheCachedEntryAndReturnsTheStoredBytes) {
  NOCStoreConnection conn(client_);
  auto [id, bytes] = fresh_object();
  ASSERT_TRUE(wait_for(pool_, conn.put_value(id, bytes)));
  auto deleted = wait_for(pool_, conn.delete_value(id));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(*deleted, bytes);
  EXPECT_FALSE(cached(id));

  const auto before = client_->requests_sent();
  auto gone = wait_for(pool_, conn.get_value(id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), StackErrorCode::NotFound);
  // Exactly one more request proves that the read missed the cache and asked the stack once.
  EXPECT_EQ(client_->requests_sent(), before + 1);

  auto again = wait_for(pool_, conn.delete_value(id));
  ASSERT_TRUE(again) << again.error().to_string();
  // Deleting an object that is already gone succeeds with an empty optional; it is not a NotFound
  // error as it is for a read.
  EXPECT_FALSE(again->has_value());
}

}  // namespace
}  // namespace ood_lib::store
