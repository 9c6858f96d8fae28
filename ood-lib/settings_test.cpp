/*
 * Runs Setting::load() against a real stack-sim process: each test first puts the root state into
 * some condition, then loads through a fresh Setting and checks both the result and the map.
 * Coroutines run on the fixture's pool while the test thread blocks in wait_for.
 */
#include "ood-lib/settings.h"

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "ood-lib/sim_fixture.h"

namespace ood_lib {
namespace {

using sim_test::wait_for;
using stack::ObjId;
using stack::StackErrorCode;
using Bytes = std::vector<std::uint8_t>;

class SettingTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = sim_.open_client(pool_.get_executor()); }

  // Points "/setting" at `id`, storing `bytes` under it unless they are empty.
  void install(const ObjId& id, const Bytes& bytes) {
    // Empty bytes skip the store, which leaves an entry that names an object the stack does not
    // have.
    if (!bytes.empty()) {
      ASSERT_TRUE(wait_for(pool_, client_->put_object(id, bytes, std::nullopt)));
    }
    auto env = wait_for(pool_, client_->root_state().create_path_op_env());
    ASSERT_TRUE(env);
    ASSERT_TRUE(wait_for(pool_, env->set_with_path("/setting", id, std::nullopt, true)));
    // load() opens a path env of its own, so the entry is committed before install returns.
    ASSERT_TRUE(wait_for(pool_, env->commit()));
  }

  stack::StackResult<void> load(Setting& setting) { return wait_for(pool_, setting.load()); }

  // Members are destroyed in reverse order: the client reference goes first, then the pool joins
  // its threads, and the process is killed last.
  sim_test::SimProcess sim_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<stack::StackClient> client_;
};

TEST_F(SettingTest, WithoutASettingEntryTheLoadSucceedsAndTheMapStaysEmpty) {
  auto setting = Setting::create(client_);
  ASSERT_TRUE(load(*setting));
  EXPECT_TRUE(setting->map().empty());
}

TEST_F(SettingTest, AnEntryNamingAMissingObjectFailsWithTheStoresNotFound) {
  auto object = new_setting_object(stack::HashValue{}, {{"k", "v"}}, 1);
  // Only the id is used; the object itself is never put, so the path lookup succeeds and
  // get_object is the step that fails.
  install(object.object_id().value(), {});
  auto setting = Setting::create(client_);
  auto loaded = load(*setting);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code(), StackErrorCode::NotFound);
  EXPECT_TRUE(setting->map().empty());
}

TEST_F(SettingTest, ARepeatedKeyLoadsWithItsLaterValue) {
  // Written by hand: our encoder cannot produce a repeated key.
  const Bytes body = {3, 0, 1, 'a', 0, 1, '1', 0, 1, 'b', 0, 1, '2', 0, 1, 'a', 0, 1, '3'};
  // Exactly the 32 bytes SettingDescContent reads; another length would fail the decode before the
  // body mattered.
  const Bytes desc(32, 0x11);
  stack::ObjectFrame frame;
  frame.obj_type = kSettingObjType;
  frame.desc_content = stack::ContentView{0, 0, desc};
  frame.body = stack::BodyFields{};
  frame.body_content = stack::ContentView{0, 0, body};
  // The id is computed from the handwritten frame, so object and entry agree.
  install(frame.object_id().value(), frame.to_vec().value());

  auto setting = Setting::create(client_);
  ASSERT_TRUE(load(*setting));
  EXPECT_EQ(setting->map(), (SettingMap{{"a", "3"}, {"b", "2"}}));
}

TEST_F(SettingTest, ASettingsObjectWithoutBodyIsADecodingErrorAndChangesNothing) {
  SettingObject object;
  object.desc.content.id_hash.fill(0x22);
  // Storing, fetching and decoding all work without a body, so the InvalidData below comes from
  // into_setting_map, before load() reaches the swap.
  install(object.object_id().value(), object.to_vec().value());
  auto setting = Setting::create(client_);
  auto loaded = load(*setting);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code(), StackErrorCode::InvalidData);
  EXPECT_TRUE(setting->map().empty());
}

}  // namespace
}  // namespace ood_lib
