/*
 * Runs the store against a simulated stack process, with its coroutines on a thread pool and the
 * test thread waiting for results. The cases cover creation without a settings entry, two calls
 * competing for one name, and the lock's state after an environment request fails.
 */
#include "ood_storage/meta_store.h"

#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "ood-lib/sim_fixture.h"

namespace ood_storage {
namespace {

using namespace std::chrono_literals;
using ood_lib::sim_test::start;
using ood_lib::sim_test::wait_for;
using stack::ObjId;

class MetaStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = sim_.open_client(pool_.get_executor());
    auto store = wait_for(pool_, MetaStore::create(client_));
    ASSERT_TRUE(store) << store.error().to_string();
    store_ = *store;
  }

  // Members are destroyed in reverse order, so the store and client go before the pool and the
  // simulator they were opened on.
  ood_lib::sim_test::SimProcess sim_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<stack::StackClient> client_;
  std::shared_ptr<MetaStore> store_;
};

TEST_F(MetaStoreTest, CreateWithoutSettingsEntryHasAnEmptySettingsMap) {
  EXPECT_TRUE(store_->setting()->map().empty());
  // Each connection is new; they share the process-wide cache.
  EXPECT_NE(store_->create_connection_ref(), store_->create_connection_ref());
}

TEST_F(MetaStoreTest, ASecondCallWithTheSameNameWaitsForTheFirstGuard) {
  const std::string name = "vood_meta_same_name";
  std::uint64_t first_sid = 0;
  // Declared outside the block so that the pending call outlives the first guard.
  std::future<std::optional<stack::StackResult<LockedPathOpEnv>>> second;
  {
    auto first = wait_for(pool_, store_->create_path_op_env_named_locked(name));
    ASSERT_TRUE(first) << first.error().to_string();
    first_sid = first->obj.sid();

    second = start(pool_, store_->create_path_op_env_named_locked(name));
    auto other = wait_for(pool_, store_->create_path_op_env_named_locked("vood_meta_other"));
    EXPECT_TRUE(other) << "another name never waits";
    // Still pending while the first guard lives, although the other name was granted at once, so
    // it is the name that blocks it.
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  }  // the first guard goes here
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  // The outer optional is unwrapped here; the result inside may still hold an error, which the
  // next line checks.
  auto granted = std::move(*second.get());
  ASSERT_TRUE(granted) << granted.error().to_string();
  EXPECT_NE(granted->obj.sid(), first_sid);
}

TEST_F(MetaStoreTest, AFailedEnvironmentLeavesTheNameUnlocked) {
  const std::string name = "vood_meta_failing";
  // One failure is armed for the POST that opens an environment, so the first call below fails
  // after taking its lock and the later call is served normally.
  ASSERT_EQ(sim_.control(R"({"fail":{"path_prefix":"/root-state/op-env","method":"POST",)"
                         R"("code":11,"times":1}})"),
            200);
  auto failed = wait_for(pool_, store_->create_path_op_env_named_locked(name));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), stack::StackErrorCode::InternalError);
  EXPECT_EQ(ood_lib::LOCK_MANAGER().entry(name), (ood_lib::LockerManager::EntryState{false, 0}));

  // Succeeds only if the failed call gave up the name, since this one must take the same lock
  // first.
  auto next = wait_for(pool_, store_->create_path_op_env_named_locked(name), 10s);
  EXPECT_TRUE(next) << next.error().to_string();
}

}  // namespace
}  // namespace ood_storage
