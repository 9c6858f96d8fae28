/*
 * Exercises Store against a database in a temporary folder: puts, deletes, access changes,
 * refusals, batches and a reopen. The tests get their store from open_store and their objects from
 * file_object, where the seed picks the object and the update time varies its bytes. The
 * statistics are checked beside the objects because Store holds them in memory and has to keep
 * them in step with the table.
 */
#include "stack-sim/store.h"

#include <gtest/gtest.h>

#include "stack-sim/test_support.h"

namespace stack_sim {
namespace {

using stack::ObjId;
using stack::StackErrorCode;
using testing::Bytes;
using testing::file_object;
using testing::id_of;
using testing::TempDir;

// The database goes into a subfolder that is missing on the first call, so Store::open has to
// create it. A second call with the same `dir` reopens the same database, which the restart test
// relies on.
std::unique_ptr<Store> open_store(const TempDir& dir) {
  auto store = Store::open(dir.path() / "data");
  EXPECT_TRUE(store.has_value()) << store.error().to_string();
  return std::move(store).value();
}

TEST(Store, PutGetDeleteKeepsStatistics) {
  TempDir dir;
  auto store = open_store(dir);
  const auto a = file_object(1);
  const auto b = file_object(2);

  EXPECT_EQ(store->put_object(a.id, a.bytes, std::nullopt).value(), PutOutcome::Accept);
  EXPECT_EQ(store->put_object(b.id, b.bytes, kFullAccess).value(), PutOutcome::Accept);
  EXPECT_EQ(store->stat().count, 2u);
  EXPECT_EQ(store->stat().storage_size, a.bytes.size() + b.bytes.size());

  auto got = store->get_object(a.id).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, a.bytes);
  EXPECT_EQ(got->access, kDefaultAccess);
  // The default update time of file_object, read back out of the object's body.
  EXPECT_EQ(got->update_time, 1u);
  EXPECT_EQ(store->get_object(b.id).value()->access, kFullAccess);

  EXPECT_EQ(store->delete_object(a.id).value(), a.bytes);
  EXPECT_FALSE(store->get_object(a.id).value());
  EXPECT_FALSE(store->delete_object(a.id).value()) << "a second delete finds nothing";
  EXPECT_EQ(store->stat().count, 1u);
  EXPECT_EQ(store->stat().storage_size, b.bytes.size());
}

TEST(Store, PutOutcomesAndAccessUpdate) {
  TempDir dir;
  auto store = open_store(dir);
  const auto v1 = file_object(1, 100);
  const auto v2 = file_object(1, 200);  // same id, newer body
  // Guards the premise of the test: with different ids the put of v2 would be Accept, not Updated.
  ASSERT_EQ(v1.id, v2.id);

  EXPECT_EQ(store->put_object(v1.id, v1.bytes, std::nullopt).value(), PutOutcome::Accept);
  // Same bytes and no access leave nothing to change. The next two puts change one thing each:
  // first the access, then the bytes.
  EXPECT_EQ(store->put_object(v1.id, v1.bytes, std::nullopt).value(), PutOutcome::AlreadyExists);
  EXPECT_EQ(store->put_object(v1.id, v1.bytes, kFullAccess).value(), PutOutcome::Updated);
  EXPECT_EQ(store->put_object(v2.id, v2.bytes, std::nullopt).value(), PutOutcome::Updated);
  auto got = store->get_object(v1.id).value();
  EXPECT_EQ(got->bytes, v2.bytes);
  EXPECT_EQ(got->access, kFullAccess) << "a put without access keeps the stored access";
  EXPECT_EQ(store->stat().count, 1u);
  // The size of v2 replaces that of v1 instead of being added to it.
  EXPECT_EQ(store->stat().storage_size, v2.bytes.size());

  EXPECT_EQ(store->update_access(v1.id, kDefaultAccess).value(), PutOutcome::Updated);
  // This call changes nothing and still answers Updated, where an unchanged put_object answers
  // AlreadyExists.
  EXPECT_EQ(store->update_access(v1.id, kDefaultAccess).value(), PutOutcome::Updated);
  EXPECT_EQ(store->get_object(v1.id).value()->access, kDefaultAccess);
  auto missing = store->update_access(id_of(9), kFullAccess);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), StackErrorCode::NotFound);
}

TEST(Store, RefusesBytesThatAreNotTheNamedObject) {
  TempDir dir;
  auto store = open_store(dir);
  const auto a = file_object(1);
  const auto b = file_object(2);
  Bytes trailing = a.bytes;
  trailing.push_back(0);
  Bytes flipped_desc = a.bytes;
  flipped_desc[8] ^= 0xFF;  // inside the description: changes the computed id
  // An object map whose body disagrees with its description.
  auto map = stack::new_object_map(std::nullopt, {{"x", a.id}}, 0).value();
  // The body now has entries x and y while the description was made for x alone. bad_map_id comes
  // from this same object, so the refusal cannot be due to a differing id.
  map.body->content.entries["y"] = b.id;
  const auto bad_map_bytes = map.to_vec().value();
  const auto bad_map_id = map.object_id().value();

  struct Case {
    const char* name;
    ObjId id;
    Bytes bytes;
    StackErrorCode code;
  };
  const Case cases[] = {
      {"garbage", a.id, Bytes{1, 2, 3}, StackErrorCode::InvalidFormat},
      {"truncated", a.id, Bytes(a.bytes.begin(), a.bytes.end() - 1), StackErrorCode::InvalidFormat},
      {"trailing byte", a.id, trailing, StackErrorCode::InvalidFormat},
      {"id of another object", b.id, a.bytes, StackErrorCode::InvalidParam},
      {"description changed", a.id, flipped_desc, StackErrorCode::InvalidParam},
      {"inconsistent object map", bad_map_id, bad_map_bytes, StackErrorCode::InvalidFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store->put_object(c.id, c.bytes, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
  }
  EXPECT_EQ(store->stat().count, 0u);
  // The message has to name both ids: the one asked for and the one computed from the bytes.
  auto msg = store->put_object(b.id, a.bytes, std::nullopt).error().msg();
  EXPECT_NE(msg.find(b.id.to_base58()), std::string::npos) << msg;
  EXPECT_NE(msg.find(a.id.to_base58()), std::string::npos) << msg;
}

TEST(Store, PutObjectsIsAllOrNothing) {
  TempDir dir;
  auto store = open_store(dir);
  const auto a = file_object(1);
  const auto b = file_object(2);
  // The second entry pairs a's id with b's bytes, so the batch fails after a valid entry. The
  // count is checked as well as the object because it lives in memory, where a database rollback
  // does not reach.
  std::vector<Store::NewObject> batch{{a.id, a.bytes}, {a.id, b.bytes}};
  ASSERT_FALSE(store->put_objects(batch, kFullAccess));
  EXPECT_EQ(store->stat().count, 0u);
  EXPECT_FALSE(store->get_object(a.id).value());
}

TEST(Store, RestartKeepsObjectsRootStateAndRevision) {
  TempDir dir;
  const auto a = file_object(1);
  CommitInfo first;
  {
    // This store is destroyed at the end of the block, so what the second one returns comes from
    // the file.
    auto store = open_store(dir);
    ASSERT_TRUE(store->put_object(a.id, a.bytes, kFullAccess));
    Overlay overlay;
    // The directory goes in before its leaf: overlay_put erases entries below the path it sets, so
    // the reverse order would drop "/vood/x".
    overlay_put(overlay, "/vood", Node{});
    overlay_put(overlay, "/vood/x", Node{a.id});
    first = store->commit(id_of(7), overlay).value();
    ASSERT_TRUE(store->set_meta("k", Bytes{1, 2}));
  }
  auto store = open_store(dir);
  auto got = store->get_object(a.id).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, a.bytes);
  EXPECT_EQ(got->access, kFullAccess);
  EXPECT_EQ(store->stat().count, 1u);
  EXPECT_EQ(store->stat().storage_size, a.bytes.size());
  EXPECT_EQ(store->read_entry(id_of(7), "/vood/x").value(), Node{a.id});
  EXPECT_EQ(store->revision(), 1u);
  EXPECT_EQ(store->get_meta("k").value(), Bytes({1, 2}));
  // The next commit continues the revision and, with no change, keeps the roots.
  auto second = store->commit(id_of(7), {}).value();
  // An empty overlay still advances the revision, here from 1 to 2.
  EXPECT_EQ(second.revision, 2u);
  EXPECT_EQ(second.dec_root, first.dec_root);
  EXPECT_EQ(second.root, first.root);
}

}  // namespace
}  // namespace stack_sim
