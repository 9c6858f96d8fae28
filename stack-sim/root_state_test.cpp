/*
 * Tests operation environments on a real store in a temporary directory, with a clock the tests
 * move by hand. Most tests change a tree in one environment, then look at it both from inside that
 * environment and through committed(), which opens a fresh one and so sees just what the store
 * holds. Together they cover isolation, atomic commits, ownership, path rules, idle removal, map
 * listing and concurrent use.
 */
#include "stack-sim/root_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "stack-sim/test_support.h"

namespace stack_sim {
namespace {

using stack::ObjId;
using stack::StackErrorCode;
using testing::id_of;
using testing::TempDir;

// Two applications, so that tests can show that trees and environments are kept apart.
const ObjId kApp = id_of(0xA1);
const ObjId kOther = id_of(0xB2);

// The members depend on each other in declaration order: the store lives in dir_, and rs_ refers
// to the store and reads now_ through its clock, so rs_ comes last and is destroyed first.
class RootStateTest : public ::testing::Test {
 protected:
  RootStateTest()
      : store_(Store::open(dir_.path()).value()), rs_(*store_, 0, [this] { return now_; }) {}

  std::uint64_t path_env(const ObjId& dec = kApp) {
    return rs_.create_env(dec, EnvType::Path).value();
  }
  // An empty result can mean absent or failed, but a failure is also recorded as a test failure.
  std::optional<ObjId> get(std::uint64_t sid, const std::string& path) {
    auto r = rs_.get_by_path(kApp, sid, path);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r.value() : std::nullopt;
  }
  // Creates missing parents and expects no previous value. A failed assertion here leaves this
  // helper, not the calling test.
  void set(std::uint64_t sid, const std::string& path, const ObjId& v) {
    auto r = rs_.set_with_path(kApp, sid, path, v, std::nullopt, true);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // A committed value, read through a fresh environment.
  std::optional<ObjId> committed(const std::string& path) {
    // A new environment has an empty overlay, so nothing pending elsewhere can leak into the
    // answer; it is aborted so that it does not stay open.
    const auto sid = path_env();
    auto v = get(sid, path);
    EXPECT_TRUE(rs_.abort(kApp, sid));
    return v;
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  // Stands still unless a test adds to it, which makes idle times exact.
  std::chrono::steady_clock::time_point now_{};
  RootState rs_;
};

TEST_F(RootStateTest, ChangesAreVisibleInTheirEnvOnlyUntilCommit) {
  const auto sid = path_env();
  // Opened before the changes, to show later that an open environment has no snapshot of its own.
  const auto reader = path_env();
  EXPECT_EQ(rs_.set_with_path(kApp, sid, "/vood/x", id_of(1), std::nullopt, true).value(),
            std::nullopt);
  // The writer sees its own change while the reader still finds nothing.
  EXPECT_EQ(get(sid, "/vood/x"), id_of(1));
  EXPECT_EQ(get(reader, "/vood/x"), std::nullopt);

  // Replacing returns the previous value; removing returns the removed one.
  EXPECT_EQ(rs_.set_with_path(kApp, sid, "/vood/x", id_of(2), std::nullopt, true).value(),
            id_of(1));
  set(sid, "/vood/y", id_of(3));
  EXPECT_EQ(rs_.remove_with_path(kApp, sid, "/vood/y", std::nullopt).value(), id_of(3));
  // The second removal meets the marker left by the first and reports nothing to remove.
  EXPECT_EQ(rs_.remove_with_path(kApp, sid, "/vood/y", std::nullopt).value(), std::nullopt)
      << "removing an absent key is not an error";

  auto info = rs_.commit(kApp, sid).value();
  EXPECT_EQ(info.revision, 1u);
  // The reader's overlay is empty, so its lookups go to the store and find what was committed
  // after it was opened.
  EXPECT_EQ(get(reader, "/vood/x"), id_of(2)) << "an open env sees commits made since";
  EXPECT_EQ(get(reader, "/vood/y"), std::nullopt);
  EXPECT_EQ(rs_.commit(kApp, sid).error().code(), StackErrorCode::NotFound)
      << "a commit ends the env";

  // Applications have separate trees.
  const auto other = path_env(kOther);
  // Same path, other application: the committed value is not there.
  EXPECT_EQ(rs_.get_by_path(kOther, other, "/vood/x").value(), std::nullopt);
}

TEST_F(RootStateTest, AbortDiscardsChanges) {
  const auto sid = path_env();
  set(sid, "/a", id_of(1));
  ASSERT_TRUE(rs_.abort(kApp, sid));
  EXPECT_EQ(committed("/a"), std::nullopt);
  // The id is gone from the table, so a later request gets NotFound rather than an empty answer.
  EXPECT_EQ(rs_.get_by_path(kApp, sid, "/a").error().code(), StackErrorCode::NotFound);
}

// Breaks a commit halfway and checks that additions and a removal are all undone, then repeats it
// successfully with the same environment.
TEST_F(RootStateTest, CommitIsAtomic) {
  const auto seed = path_env();
  set(seed, "/keep/old", id_of(9));
  ASSERT_TRUE(rs_.commit(kApp, seed));

  const auto sid = path_env();
  set(sid, "/a/one", id_of(1));
  set(sid, "/b/two", id_of(2));
  ASSERT_TRUE(rs_.remove_with_path(kApp, sid, "/keep", std::nullopt));
  // Fail after the first applied change: nothing of the env may be visible afterwards.
  store_->set_commit_probe([](std::size_t applied) -> stack::StackResult<void> {
    // Lets the commit fail when one change has been applied, a point at which some of the work is
    // already done.
    if (applied == 1) return common::unexpected(stack::StackError(StackErrorCode::IoError, "disk"));
    return {};
  });
  auto failed = rs_.commit(kApp, sid);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), StackErrorCode::IoError);
  EXPECT_EQ(committed("/a/one"), std::nullopt);
  EXPECT_EQ(committed("/b/two"), std::nullopt);
  // The removal of "/keep" was part of the failed commit, so the old value must still be there.
  EXPECT_EQ(committed("/keep/old"), id_of(9));
  EXPECT_EQ(store_->revision(), 1u);

  // The env survives a failed commit and can commit once the store works again.
  store_->set_commit_probe(nullptr);
  // Revision 2 follows the seed's 1 directly: the failed attempt used up no number.
  EXPECT_EQ(rs_.commit(kApp, sid).value().revision, 2u);
  EXPECT_EQ(committed("/a/one"), id_of(1));
  EXPECT_EQ(committed("/b/two"), id_of(2));
  EXPECT_EQ(committed("/keep/old"), std::nullopt);
}

// Runs each operation on an environment as the wrong application and expects the same refusal.
TEST_F(RootStateTest, EnvOfAnotherApplicationIsRefused) {
  const auto sid = path_env(kApp);
  set(sid, "/a", id_of(1));
  const auto single = rs_.create_env(kApp, EnvType::Single).value();
  std::vector<std::pair<const char*, stack::StackResult<void>>> attempts;
  // Drops the value of a result and keeps its error, so calls with different result types fit in
  // one list.
  auto as_void = [](auto r) -> stack::StackResult<void> {
    if (!r) return common::unexpected(r.error());
    return {};
  };
  attempts.emplace_back("get", as_void(rs_.get_by_path(kOther, sid, "/a")));
  attempts.emplace_back("set", as_void(rs_.set_with_path(kOther, sid, "/b", id_of(2), {}, true)));
  attempts.emplace_back("remove", as_void(rs_.remove_with_path(kOther, sid, "/a", {})));
  // Commit and abort would end the environment if they were let through; the reads at the end
  // prove that it is still open.
  attempts.emplace_back("commit", as_void(rs_.commit(kOther, sid)));
  attempts.emplace_back("abort", rs_.abort(kOther, sid));
  // This target was never stored, so PermissionDenied rather than NotFound shows that the owner is
  // checked first.
  attempts.emplace_back("load", rs_.load(kOther, single, id_of(3)));
  attempts.emplace_back("list", as_void(rs_.list(kOther, single, std::nullopt)));
  for (auto& [name, r] : attempts) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), StackErrorCode::PermissionDenied);
  }
  // The owner's env is untouched by the refused requests.
  EXPECT_EQ(get(sid, "/a"), id_of(1));
  EXPECT_EQ(get(sid, "/b"), std::nullopt);
}

// One table of refused sets, run against a tree holding the leaf "/leaf" and the directory "/dir",
// followed by two sets that must succeed.
TEST_F(RootStateTest, PathRules) {
  const auto sid = path_env();
  set(sid, "/leaf", id_of(1));
  set(sid, "/dir/x", id_of(2));
  // `prev` is empty when the case passes no expected value; `code` is the error the set must
  // return.
  struct Case {
    const char* name;
    std::string path;
    bool auto_insert;
    std::optional<ObjId> prev;
    StackErrorCode code;
  };
  const Case cases[] = {
      {"missing parent without auto_insert", "/new/x", false, {}, StackErrorCode::NotFound},
      {"leaf used as a parent", "/leaf/x", true, {}, StackErrorCode::InvalidParam},
      {"directory replaced by a leaf", "/dir", true, {}, StackErrorCode::InvalidParam},
      {"wrong prev_value", "/leaf", true, id_of(7), StackErrorCode::NotMatch},
      {"prev_value of an absent key", "/absent", true, id_of(1), StackErrorCode::NotMatch},
      {"the root", "/", true, {}, StackErrorCode::InvalidParam},
      {"relative", "vood/x", true, {}, StackErrorCode::InvalidParam},
      {"empty element", "/a//b", true, {}, StackErrorCode::InvalidParam},
      {"dot-dot", "/a/../b", true, {}, StackErrorCode::InvalidParam},
      {"not UTF-8", "/a/\xff", true, {}, StackErrorCode::InvalidParam},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one environment, so a refused set that left something behind could show up
    // in the checks after the loop.
    auto r = rs_.set_with_path(kApp, sid, c.path, id_of(5), c.prev, c.auto_insert);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
  }
  // None of the refused sets left anything behind (no half-created parents).
  EXPECT_EQ(get(sid, "/new"), std::nullopt);
  EXPECT_EQ(get(sid, "/leaf"), id_of(1));
  // A matching prev_value and an existing parent without auto_insert are fine.
  EXPECT_TRUE(rs_.set_with_path(kApp, sid, "/leaf", id_of(3), id_of(1), false));
  // The trailing slash is dropped when the path is normalized, so the value is found under
  // "/dir/y" next.
  EXPECT_TRUE(rs_.set_with_path(kApp, sid, "/dir/y/", id_of(4), std::nullopt, false));
  EXPECT_EQ(get(sid, "/dir/y"), id_of(4));
}

// Removing a directory and creating it again in the same environment must not bring its stored
// children back.
TEST_F(RootStateTest, RemovedDirectoryDoesNotComeBackWhenRecreated) {
  const auto seed = path_env();
  set(seed, "/d/old", id_of(1));
  ASSERT_TRUE(rs_.commit(kApp, seed));

  const auto sid = path_env();
  ASSERT_TRUE(rs_.remove_with_path(kApp, sid, "/d", std::nullopt).value().has_value())
      << "removing a directory returns its id";
  set(sid, "/d/new", id_of(2));
  // The store still holds "/d/old" at this point, so it is the overlay entry for "/d" that has to
  // hide it.
  EXPECT_EQ(get(sid, "/d/old"), std::nullopt);
  EXPECT_EQ(get(sid, "/d/new"), id_of(2));
  ASSERT_TRUE(rs_.commit(kApp, sid));
  // The commit must apply the removal as well as the new leaf; merging just the leaf would keep
  // the old child.
  EXPECT_EQ(committed("/d/old"), std::nullopt);
  EXPECT_EQ(committed("/d/new"), id_of(2));
}

// Three commits: "/d" holds x, then x and y, then x again. The roots must follow that content.
TEST_F(RootStateTest, DirectoryIdsFollowContentNotHistory) {
  const auto a = path_env();
  set(a, "/d/x", id_of(1));
  // Read before the commit, so this id is computed from the overlay; the check after the commit
  // compares it with the one computed from the stored rows.
  const auto dir_in_env = get(a, "/d");
  ASSERT_TRUE(dir_in_env);
  const auto root_a = rs_.commit(kApp, a).value();
  EXPECT_EQ(committed("/d"), dir_in_env) << "a directory reads as the id it commits to";

  const auto b = path_env();
  set(b, "/d/y", id_of(2));
  const auto root_b = rs_.commit(kApp, b).value();
  EXPECT_NE(root_b.dec_root, root_a.dec_root);
  EXPECT_NE(root_b.root, root_a.root);

  const auto c = path_env();
  ASSERT_TRUE(rs_.remove_with_path(kApp, c, "/d/y", std::nullopt));
  const auto root_c = rs_.commit(kApp, c).value();
  // Removing y restores the content of the first commit, and with it the same root id.
  EXPECT_EQ(root_c.dec_root, root_a.dec_root) << "same content, same root";
  // The revision counts commits, so it goes on to 3 although the root has returned to an earlier
  // value.
  EXPECT_EQ(root_c.revision, 3u);
}

// Idle times at the reap: the clock stands at 11 minutes, "idle" was last used at 0 and "busy" at
// 6, giving 11 and 5 minutes against a limit of 10.
TEST_F(RootStateTest, IdleEnvsAreDiscarded) {
  const auto idle = path_env();
  const auto busy = path_env();
  now_ += std::chrono::minutes(6);
  // Nothing exists at "/x", yet the lookup succeeds with an empty result, and this is enough to
  // refresh the time.
  EXPECT_TRUE(rs_.get_by_path(kApp, busy, "/x"));  // a request keeps an env alive
  now_ += std::chrono::minutes(5);
  EXPECT_EQ(rs_.reap_idle(), 1u);
  EXPECT_EQ(rs_.get_by_path(kApp, idle, "/x").error().code(), StackErrorCode::NotFound);
  EXPECT_TRUE(rs_.get_by_path(kApp, busy, "/x"));
}

// Stores a file, a map naming it and a map naming both, then loads the outer map and lists it at
// two levels.
TEST_F(RootStateTest, SingleEnvListsAStoredObjectMap) {
  const auto file = testing::file_object(1);
  ASSERT_TRUE(store_->put_object(file.id, file.bytes, std::nullopt));
  // The inner map is built first because the outer one needs its id as an entry.
  auto inner = stack::new_object_map(std::nullopt, {{"c", file.id}}, 0).value();
  const auto inner_id = inner.object_id().value();
  ASSERT_TRUE(store_->put_object(inner_id, inner.to_vec().value(), std::nullopt));
  auto outer = stack::new_object_map(std::nullopt, {{"b", file.id}, {"s", inner_id}}, 0).value();
  const auto outer_id = outer.object_id().value();
  ASSERT_TRUE(store_->put_object(outer_id, outer.to_vec().value(), std::nullopt));

  const auto sid = rs_.create_env(kApp, EnvType::Single).value();
  EXPECT_EQ(rs_.list(kApp, sid, std::nullopt).error().code(), StackErrorCode::ErrorState)
      << "listing before a load";
  // Two failing loads with different causes: an id that is not in the store, and an object that is
  // there but is not a map.
  EXPECT_EQ(rs_.load(kApp, sid, id_of(9)).error().code(), StackErrorCode::NotFound);
  EXPECT_EQ(rs_.load(kApp, sid, file.id).error().code(), StackErrorCode::NotMatch);
  ASSERT_TRUE(rs_.load(kApp, sid, outer_id));
  // Without a path the loaded map itself is listed, in name order.
  EXPECT_EQ(rs_.list(kApp, sid, std::nullopt).value(),
            (std::vector<MapEntry>{{"b", file.id}, {"s", inner_id}}));
  // "/s" descends through the entry "s" to the inner map and lists that one.
  EXPECT_EQ(rs_.list(kApp, sid, "/s").value(), (std::vector<MapEntry>{{"c", file.id}}));
  EXPECT_EQ(rs_.list(kApp, sid, "/nope").error().code(), StackErrorCode::NotFound);
  EXPECT_EQ(rs_.get_by_path(kApp, sid, "/x").error().code(), StackErrorCode::InvalidParam)
      << "a single env does not take path requests";
}

// Each thread writes below its own directory, "/t0" to "/t3", with a new environment for each
// leaf, so no two commits touch the same leaf and none may be lost.
TEST_F(RootStateTest, ConcurrentEnvsCommitEveryChange) {
  constexpr int kThreads = 4;
  constexpr int kCommits = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kCommits; ++i) {
        const auto sid = rs_.create_env(kApp, EnvType::Path).value();
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        EXPECT_TRUE(rs_.set_with_path(kApp, sid, path, id_of(std::uint8_t(i)), {}, true));
        EXPECT_TRUE(rs_.commit(kApp, sid));
      }
    });
  }
  // Must come before the checks, which count on all commits being done.
  for (auto& th : threads) th.join();
  // 4 threads with 20 commits each give revision 80, one for each commit.
  EXPECT_EQ(store_->revision(), std::uint64_t{kThreads * kCommits});
  // 84 rows: the 80 leaves and one directory row for each of the 4 threads.
  EXPECT_EQ(store_->read_subtree(kApp, "/").value().size(), std::size_t{kThreads * (kCommits + 1)});
  // Each commit ended its environment, so none is left open.
  EXPECT_EQ(rs_.env_count(), 0u);
}

// Calls next_sid_base twice on one store to stand for two runs. The bases lie 2^32 apart, so the
// first id of each, base + 1, differs as well.
TEST(RootStateSids, DifferAcrossRestarts) {
  TempDir dir;
  auto store = Store::open(dir.path()).value();
  const auto first = RootState::next_sid_base(*store).value();
  const auto second = RootState::next_sid_base(*store).value();
  EXPECT_NE(first, second);
  RootState a(*store, first);
  RootState b(*store, second);
  EXPECT_NE(a.create_env(kApp, EnvType::Path).value(), b.create_env(kApp, EnvType::Path).value());
}

}  // namespace
}  // namespace stack_sim
