/*
 * Tests the typed layer of KVStoreConnection over FakeDb, a map that stands in for the real store.
 * The fixture and the connection share one FakeDb, so a test can inspect what was stored, plant
 * bytes without going through put_object, or set `fail` to make writes and deletes return a chosen
 * error. SyncedFileInfo serves as the stored type, and a settings object supplies bytes of a
 * different type.
 */
#include "ood-lib/store/object_store.h"

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "ood-lib/settings_object.h"
#include "ood-lib/sim_fixture.h"
#include "ood-lib/synced_file_info_object.h"
#include "stack/test_ids.h"

namespace ood_lib::store {
namespace {

using sim_test::wait_for;
using stack::ObjId;
using stack::StackError;
using stack::StackErrorCode;
using Bytes = std::vector<std::uint8_t>;

// An in-memory store that records every call and can be told to fail.
class FakeDb final : public ObjectDb {
 public:
  stack::Task<Bytes> get_value(ObjId key) override {
    ++gets;
    auto it = values.find(key);
    // The fixed message lets a test compare the whole error, not just its code.
    if (it == values.end()) co_return common::unexpected(StackError(StackErrorCode::NotFound, "x"));
    co_return it->second;
  }
  stack::Task<void> put_value(ObjId key, Bytes value) override {
    // Counted before the failure check, so a refused put still shows; a count of 0 therefore means
    // the call was never made.
    ++puts;
    if (fail) co_return common::unexpected(*fail);
    values[key] = std::move(value);
    co_return stack::StackResult<void>{};
  }
  stack::Task<std::optional<Bytes>> delete_value(ObjId key) override {
    if (fail) co_return common::unexpected(*fail);
    auto it = values.find(key);
    if (it == values.end()) co_return std::optional<Bytes>{};
    // The bytes are moved out first, because erase destroys the node that `it` points to.
    Bytes old = std::move(it->second);
    values.erase(it);
    co_return std::optional<Bytes>(std::move(old));
  }

  std::map<ObjId, Bytes> values;
  // While set, put_value and delete_value return a copy of it and leave the map alone; get_value
  // does not look at it.
  std::optional<StackError> fail;
  int gets = 0;
  int puts = 0;
};

using stack::test_util::id_of;

SyncedFileInfo info(std::string path) {
  return SyncedFileInfo::create(id_of(7), std::move(path), UploadState::uploaded(id_of(9)),
                                std::nullopt, std::nullopt, 4194304, 0);
}

class KVStoreConnectionTest : public ::testing::Test {
 protected:
  boost::asio::thread_pool pool_{1};
  std::shared_ptr<FakeDb> db_ = std::make_shared<FakeDb>();
  // Must stay below db_: members are initialized in declaration order, and this one copies the
  // pointer.
  KVStoreConnection conn_{db_};
};

TEST_F(KVStoreConnectionTest, PutStoresTheEncodingUnderTheObjectsOwnIdAndGetDecodesIt) {
  const auto object = info("d/x");
  ASSERT_TRUE(wait_for(pool_, conn_.put_object(object)));
  const ObjId id = object.object_id().value();
  ASSERT_EQ(db_->values.count(id), 1u);
  EXPECT_EQ(db_->values[id], object.to_vec().value());

  auto back = wait_for(pool_, conn_.get_object<SyncedFileInfo>(id));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, object);

  ASSERT_TRUE(wait_for(pool_, conn_.delete_object(id)));
  EXPECT_TRUE(db_->values.empty());
}

TEST_F(KVStoreConnectionTest, AnObjectThatCannotBeEncodedIsRefusedBeforeTheStore) {
  // A path of 70000 bytes exceeds the 65535 that its 16-bit length can express, so to_vec fails
  // and put_encoded stops before the database.
  auto result = wait_for(pool_, conn_.put_object(info(std::string(70000, 'p'))));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), StackErrorCode::OutOfLimit);
  EXPECT_EQ(db_->puts, 0);
}

TEST_F(KVStoreConnectionTest, StoreErrorsAndDecodingErrorsComeBackUnchanged) {
  auto missing = wait_for(pool_, conn_.get_object<SyncedFileInfo>(id_of(1)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StackError(StackErrorCode::NotFound, "x"));

  // Bytes of another object type under the id.
  const auto settings = new_setting_object(stack::HashValue{}, {{"k", "v"}}, 1);
  db_->values[id_of(2)] = settings.to_vec().value();
  auto wrong_type = wait_for(pool_, conn_.get_object<SyncedFileInfo>(id_of(2)));
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().code(), StackErrorCode::NotMatch);

  db_->fail = StackError(StackErrorCode::PermissionDenied, "no");
  EXPECT_EQ(wait_for(pool_, conn_.put_object(info("a"))).error(), *db_->fail);
  // Key id_of(2) is still in the map, so the error can only come from `fail`.
  EXPECT_EQ(wait_for(pool_, conn_.delete_object(id_of(2))).error(), *db_->fail);
}

}  // namespace
}  // namespace ood_lib::store
