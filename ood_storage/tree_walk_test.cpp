// The walk against a stack of its own: a tree held in memory whose steps take a little time,
// count how many run at once, and fail where a test says.
#include "ood_storage/tree_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ood-lib/sim_fixture.h"

namespace ood_storage {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::LeafPinInfo;
using ood_lib::sim_test::wait_for;
using stack::MapEntry;
using stack::ObjId;
using stack::StackError;
using stack::StackErrorCode;

// Ids whose type the walk reads: object maps are folders, files are not.
ObjId make_id(bool folder, std::uint8_t n) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0x10;
  bytes[2] = folder ? stack::obj_type::kObjectMap : stack::obj_type::kFile;
  bytes[31] = n;
  return ObjId(bytes);
}

class FakeStack {
 public:
  // Folder contents, in the order the listing names them.
  std::map<ObjId, std::vector<MapEntry>> folders;
  // The step that fails: the Nth access update (1 = the first) or the Nth listing; 0: none.
  std::size_t fail_open = 0;
  std::size_t fail_list = 0;

  WalkSteps steps() {
    WalkSteps s;
    s.open_access = [this](ObjId id) -> stack::Task<void> {
      co_await pause(false, id);
      const bool fail = ended(false) == fail_open;
      if (fail) co_return common::unexpected(StackError(StackErrorCode::Failed, "open failed"));
      co_return stack::StackResult<void>{};
    };
    s.list = [this](ObjId id) -> stack::Task<std::vector<MapEntry>> {
      co_await pause(true, id);
      const bool fail = ended(true) == fail_list;
      if (fail) co_return common::unexpected(StackError(StackErrorCode::Failed, "list failed"));
      co_return folders.at(id);
    };
    return s;
  }

  std::multiset<ObjId> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::multiset<ObjId> listed() const {
    std::lock_guard lock(mu_);
    return listed_;
  }
  std::size_t running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  std::size_t most_at_once() const {
    std::lock_guard lock(mu_);
    return most_;
  }
  std::size_t started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  // A step starts, then waits a little as a request would, so that others can start meanwhile.
  asio::awaitable<void> pause(bool listing, const ObjId& id) {
    {
      std::lock_guard lock(mu_);
      ++started_;
      (listing ? listed_ : opened_).insert(id);
      most_ = std::max(most_, ++running_);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // The step's number among the ended steps of its kind (1 = the first).
  std::size_t ended(bool listing) {
    std::lock_guard lock(mu_);
    --running_;
    return ++(listing ? lists_ended_ : opens_ended_);
  }

  mutable std::mutex mu_;
  std::multiset<ObjId> opened_;
  std::multiset<ObjId> listed_;
  std::size_t running_ = 0;
  std::size_t most_ = 0;
  std::size_t started_ = 0;
  std::size_t opens_ended_ = 0;
  std::size_t lists_ended_ = 0;
};

class TreeWalkTest : public ::testing::Test {
 protected:
  stack::StackResult<std::vector<LeafPinInfo>> walk(FakeStack& fake, const ObjId& root,
                                                    std::size_t max_in_flight,
                                                    common::PinProgress* progress = nullptr) {
    WalkSteps steps = fake.steps();
    steps.progress = progress;
    return wait_for(pool_, walk_tree(strand_, root, "r", max_in_flight, std::move(steps)));
  }

  asio::thread_pool pool_{2};
  asio::any_io_executor strand_ = asio::make_strand(pool_.get_executor());
};

// r: z (file), b/ (c, d/ (e)), a (file), g/ (empty), h (the same file as z), listed in this
// order, not by name.
TEST_F(TreeWalkTest, EveryObjectOnceInDepthFirstOrderWhateverTheBound) {
  const ObjId root = make_id(true, 1), b = make_id(true, 2), d = make_id(true, 3),
              g = make_id(true, 4);
  const ObjId z = make_id(false, 10), c = make_id(false, 11), e = make_id(false, 12),
              a = make_id(false, 13);
  const std::map<ObjId, std::vector<MapEntry>> tree{
      {root, {{"z", z}, {"b", b}, {"a", a}, {"g", g}, {"h", z}}},
      {b, {{"c", c}, {"d", d}}},
      {d, {{"e", e}}},
      {g, {}},
  };
  const std::vector<LeafPinInfo> expected{
      {"r/z", z.to_base58()},   {"r/b", b.to_base58()},     {"r/b/c", c.to_base58()},
      {"r/b/d", d.to_base58()}, {"r/b/d/e", e.to_base58()}, {"r/a", a.to_base58()},
      {"r/g", g.to_base58()},   {"r/h", z.to_base58()},
  };
  for (std::size_t bound : {1, 2, 3, 16}) {
    SCOPED_TRACE(bound);
    FakeStack fake;
    fake.folders = tree;
    common::PinProgress progress;
    auto leafs = walk(fake, root, bound, &progress);
    ASSERT_TRUE(leafs) << leafs.error().to_string();
    EXPECT_EQ(*leafs, expected);
    // Every object visited is found and done, the root and a file listed twice included.
    EXPECT_EQ(progress.snapshot().found, 9u);
    EXPECT_EQ(progress.snapshot().done, 9u);
    EXPECT_EQ(fake.opened(), (std::multiset<ObjId>{root, z, b, c, d, e, a, g, z}));
    EXPECT_EQ(fake.listed(), (std::multiset<ObjId>{root, b, d, g}));
    EXPECT_LE(fake.most_at_once(), bound);
    if (bound > 1) {
      EXPECT_GT(fake.most_at_once(), 1u) << "the steps overlap";
    }
  }

  // A file alone: its access, nothing listed, nothing below it.
  FakeStack single;
  auto alone = walk(single, z, 16);
  ASSERT_TRUE(alone);
  EXPECT_TRUE(alone->empty());
  EXPECT_EQ(single.opened(), (std::multiset<ObjId>{z}));
  EXPECT_TRUE(single.listed().empty());
}

// Two objects on one path, as a faulty or odd stack could list them: every object is still
// visited, and the path is listed once (where it first came) with the last object's id, as a
// map from path to id keeps it.
TEST_F(TreeWalkTest, APathOfTwoObjectsIsListedOnceWithTheLastId) {
  const ObjId root = make_id(true, 1), s = make_id(true, 2);
  const ObjId a = make_id(false, 10), b = make_id(false, 11), c = make_id(false, 12),
              x = make_id(false, 13);
  struct Case {
    const char* name;
    std::map<ObjId, std::vector<MapEntry>> tree;
    std::vector<LeafPinInfo> expected;
    std::multiset<ObjId> opened;
  } cases[] = {
      {"a name listed twice",
       {{root, {{"a", a}, {"z", c}, {"a", b}}}},
       {{"r/a", b.to_base58()}, {"r/z", c.to_base58()}},
       {root, a, c, b}},
      {"a name with a slash",
       {{root, {{"s", s}, {"s/c", x}, {"y", a}}}, {s, {{"c", c}}}},
       {{"r/s", s.to_base58()}, {"r/s/c", x.to_base58()}, {"r/y", a.to_base58()}},
       {root, s, c, x, a}},
  };
  for (const auto& test : cases) {
    for (std::size_t bound : {1, 16}) {
      SCOPED_TRACE(std::string(test.name) + ", bound " + std::to_string(bound));
      FakeStack fake;
      fake.folders = test.tree;
      auto leafs = walk(fake, root, bound);
      ASSERT_TRUE(leafs) << leafs.error().to_string();
      EXPECT_EQ(*leafs, test.expected);
      EXPECT_EQ(fake.opened(), test.opened);
    }
  }
}

// Ten folders of thirty files; one step fails in the middle of the walk.
TEST_F(TreeWalkTest, TheFirstFailureEndsTheWalkWithNothingLeftRunning) {
  std::map<ObjId, std::vector<MapEntry>> tree;
  const ObjId root = make_id(true, 0);
  for (std::uint8_t f = 1; f <= 10; ++f) {
    tree[root].push_back({"d" + std::to_string(f), make_id(true, f)});
    for (std::uint8_t i = 0; i < 30; ++i)
      tree[make_id(true, f)].push_back({"f" + std::to_string(i), make_id(false, i)});
  }
  struct Case {
    const char* name;
    std::size_t fail_open;
    std::size_t fail_list;
    const char* msg;
  } cases[] = {
      {"access update", 100, 0, "open failed"},
      {"listing", 0, 4, "list failed"},
  };
  for (const auto& c : cases) {
    for (std::size_t bound : {1, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", bound " + std::to_string(bound));
      FakeStack fake;
      fake.folders = tree;
      fake.fail_open = c.fail_open;
      fake.fail_list = c.fail_list;
      auto failed = walk(fake, root, bound);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error(), StackError(StackErrorCode::Failed, c.msg));
      EXPECT_EQ(fake.running(), 0u) << "a step still ran when the walk returned";
      const std::size_t started = fake.started();
      EXPECT_LT(started, 10u + 11u + 300u) << "the walk stopped at the failure";
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(fake.started(), started) << "a step started after the walk returned";
    }
  }
}

}  // namespace
}  // namespace ood_storage
