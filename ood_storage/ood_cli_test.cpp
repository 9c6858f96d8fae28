/*
 * Drives the application end to end against a simulated stack process and compares what it
 * publishes with ids computed locally from the same content. The fixture lays out files below a
 * temporary mount point, puts them through the shared handle, then reads the root state, the
 * object store and the sim's counters to see what happened. Faults and delays are injected through
 * the sim's control call before the put or walk they are meant for. Test seams, the walk bound and
 * the path hook, are likewise set while no put runs. Path resolution is also tested alone on a
 * table of cases, with no stack behind it.
 */
#include "ood_storage/ood_cli.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>

#include "logger/logger.h"
#include "ood-lib/object_locker.h"
#include "ood-lib/sim_fixture.h"
#include "stack/hash.h"
#include "stack/standard_objects.h"

namespace ood_storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ood_lib::SyncedFileInfo;
using ood_lib::sim_test::start;
using ood_lib::sim_test::TempDir;
using ood_lib::sim_test::wait_for;
using ood_lib::sim_test::write_file;
using stack::ObjId;
using stack::StackErrorCode;

// This file's folder, where ood_cli.cpp lies too.
const std::string kSourceDir = fs::path(__FILE__).parent_path().string();

// GoogleTest builds a new fixture object for each test, so files, sim process and counters start
// afresh and tests may compare absolute counts.
class AppTest : public ::testing::Test {
 protected:
  // The order matters: the configuration is built for an existing mount folder, and open() reads
  // config_.
  void SetUp() override {
    mount_ = dir_.path() / "mount";
    fs::create_directories(mount_);
    config_ = ood_lib::sim_test::test_config(mount_);
    app_ = open();
  }

  // Throws instead of asserting because the ASSERT macros work only in functions that return void;
  // GoogleTest reports the exception as a failure of the running test.
  VOODApp open() {
    auto app = wait_for(pool_, VOODApp::create(config_, pool_.get_executor(), sim_.options()));
    if (!app) throw std::runtime_error(app.error().to_string());
    return *app;
  }

  // Dereferences app_, so this and the id helpers below work only once SetUp has opened the
  // application.
  const ObjId& owner() const { return app_->app()->owner(); }

  // The ids the stack gives a file and a directory: they depend only on content and owner.
  ObjId file_id(const std::string& content) const {
    // Hashes the raw bytes. The name is no part of the id, so two files with equal content share
    // one id.
    auto digest = stack::sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    return stack::new_file(owner(), content.size(), digest, {}, 0).object_id().value();
  }
  // Takes the ids of the direct children, so a tree has to be computed from the bottom up: files
  // first, then their folder, the root last.
  ObjId dir_id(std::map<std::string, ObjId> entries) const {
    return stack::new_object_map(owner(), std::move(entries), 0).value().object_id().value();
  }

  // For tests that need the put to succeed: a failure throws with the stack's message instead of
  // handing back a result to check.
  common::PutObjectResponse put_ok(const std::string& path) {
    auto put = wait_for(pool_, app_->put(path, common::Pubkey::default_key()));
    if (!put) throw std::runtime_error(put.error().to_string());
    return *put;
  }
  // For tests that expect a refusal or an injected fault and look at the error itself.
  stack::StackResult<common::PutObjectResponse> put(const std::string& path) {
    return wait_for(pool_, app_->put(path, common::Pubkey::default_key()));
  }

  // What the root state records for a published id, read outside of any lock.
  std::optional<ObjId> recorded(const ObjId& id) {
    // Opens an environment of its own, so it sees committed state and not a put's pending changes.
    // An empty result means that no entry exists; a failed request throws, so a check for a
    // missing entry cannot pass just because the stack did not answer.
    auto env = wait_for(pool_, app_->app()->stack()->root_state().create_path_op_env());
    if (!env) throw std::runtime_error(env.error().to_string());
    auto entry = wait_for(pool_, env->get_by_path(info_object_path(id)));
    if (!entry) throw std::runtime_error(entry.error().to_string());
    return *entry;
  }

  // Goes through the handle, so it covers VOODApp::status and App::stats as well as reading the
  // count.
  common::OODStatus stats() {
    auto status = wait_for(pool_, app_->status());
    if (!status) throw std::runtime_error(status.error().to_string());
    return *status;
  }

  // A counter of the sim's /sim/stats.
  std::uint64_t stat(const char* key) {
    // Asks the sim itself, past the application. A key the sim does not report throws in at(), so
    // a misspelt counter cannot pass as zero.
    return boost::json::parse(sim_.stats()).as_object().at(key).to_number<std::uint64_t>();
  }

  // Any error counts as not stored, whatever its code.
  bool stored(const ObjId& id) {
    return wait_for(pool_, app_->app()->stack()->get_object(id, std::nullopt)).has_value();
  }

  // Members are destroyed in reverse order: the application goes first, then the pool its client
  // runs on, then the sim process, and the folder last. Keep that order when adding members.
  TempDir dir_;
  fs::path mount_;
  ood_lib::sim_test::SimProcess sim_;
  boost::asio::thread_pool pool_{2};
  SharedConfig config_;
  std::optional<VOODApp> app_;
};

// Follows the whole chain of a record: from the published id to its entry, from the entry to the
// info object, and from its bytes to the decoded fields.
TEST_F(AppTest, PutOfOneFileRecordsOneInfoObjectAndNoLeaves) {
  write_file(mount_ / "f.txt", "hello");
  const auto before = stats();
  auto put = put_ok("f.txt");

  // Computed here and not taken from the response, so the response is checked against an
  // independent value.
  const ObjId expected = file_id("hello");
  EXPECT_EQ(put.file_id, expected.to_base58());
  EXPECT_TRUE(put.leafs.empty());
  EXPECT_EQ(put.pubkey, common::Pubkey::default_key());

  auto entry = recorded(expected);
  ASSERT_TRUE(entry);
  auto bytes = wait_for(pool_, app_->app()->stack()->get_object(*entry, std::nullopt));
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  auto info = SyncedFileInfo::from_bytes(bytes->object_raw);
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->file_id().value(), expected);
  // The record keeps the path as the caller gave it, relative to the mount point, not the resolved
  // one handed to the stack.
  EXPECT_EQ(info->content().path, "f.txt");
  EXPECT_EQ(info->content().chunk_size, kChunkSize);
  // The recorded size stays 0 although the file holds five bytes.
  EXPECT_EQ(info->content().size, 0u);
  // An assertion, because std::get below would throw on any other state.
  ASSERT_TRUE(std::holds_alternative<ood_lib::UploadState::Uploaded>(info->content().state.value));
  // The sim's only device is the owner's OOD.
  EXPECT_EQ(std::get<ood_lib::UploadState::Uploaded>(info->content().state.value).device,
            app_->app()->stack()->local_device()->device_id);

  // The published file and the info object.
  EXPECT_EQ(stats().count, before.count + 2);
}

TEST_F(AppTest, PutOfATreeListsEveryObjectBelowTheRootWithTheIdsTheStackHolds) {
  write_file(mount_ / "d/a", "A");
  write_file(mount_ / "d/b", "B");
  write_file(mount_ / "d/s/c", "C");
  auto put = put_ok("d");

  // Built from the bottom up: c gives s, and s with a and b gives the root.
  const ObjId c = file_id("C");
  const ObjId s = dir_id({{"c", c}});
  const ObjId root = dir_id({{"a", file_id("A")}, {"b", file_id("B")}, {"s", s}});
  // Keyed by path so that this comparison ignores the order of the leaves. The map would swallow a
  // path listed twice, which is why the size is checked separately. The root is not among the four
  // leaves; its id is the response's file_id.
  std::map<std::string, std::string> leafs;
  for (const auto& leaf : put.leafs) leafs[leaf.path] = leaf.file_id;
  EXPECT_EQ(leafs, (std::map<std::string, std::string>{{"d/a", file_id("A").to_base58()},
                                                       {"d/b", file_id("B").to_base58()},
                                                       {"d/s", s.to_base58()},
                                                       {"d/s/c", c.to_base58()}}));
  EXPECT_EQ(put.leafs.size(), 4u);
  EXPECT_EQ(put.file_id, root.to_base58());
  for (const auto& id : {root, s, c, file_id("A"), file_id("B")}) EXPECT_TRUE(stored(id));
  EXPECT_TRUE(recorded(root));
}

// Publishing the same content again gives the same ids, so the put finds the recorded info object
// and returns it. A second info object would show up as a changed entry or a higher count.
TEST_F(AppTest, ASecondPutRecordsNothingNew) {
  write_file(mount_ / "d/a", "A");
  auto first = put_ok("d");
  const ObjId root = ObjId::from_base58(first.file_id).value();
  const auto entry = recorded(root);
  const auto count = stats().count;

  auto second = put_ok("d");
  EXPECT_EQ(second.file_id, first.file_id);
  EXPECT_EQ(second.leafs, first.leafs);
  EXPECT_EQ(recorded(root), entry);
  EXPECT_EQ(stats().count, count);
}

// Without the lock held here, one put could finish before the other starts, and the race for the
// record would not be exercised.
TEST_F(AppTest, TwoConcurrentPutsOfOnePathRecordOneInfoObject) {
  write_file(mount_ / "f", "same");
  const ObjId id = file_id("same");
  const auto before = stats().count;
  std::vector<std::future<std::optional<stack::StackResult<common::PutObjectResponse>>>> puts;
  {
    // Both puts publish, then queue for the id's lock behind this holder.
    auto held = wait_for(pool_, ood_lib::Locker::get_locker(App::get_locker_name(id)));
    for (int i = 0; i < 2; ++i)
      puts.push_back(start(pool_, app_->put("f", common::Pubkey::default_key())));
    // Polls for up to 500 times 10 ms, five seconds. The count covers those queued, not the
    // holder, so 2 means that both puts have reached the lock.
    for (int i = 0; i < 500; ++i) {
      if (ood_lib::LOCK_MANAGER().entry(App::get_locker_name(id))->waiters == 2) break;
      std::this_thread::sleep_for(10ms);
    }
    // Leaving this block releases the lock and lets the two puts through one after the other.
    ASSERT_EQ(ood_lib::LOCK_MANAGER().entry(App::get_locker_name(id))->waiters, 2u);
  }
  for (auto& p : puts) {
    // Bounded, so that a lock that is not passed on fails the test instead of hanging it.
    ASSERT_EQ(p.wait_for(60s), std::future_status::ready);
    auto put = std::move(*p.get());
    ASSERT_TRUE(put) << put.error().to_string();
    EXPECT_EQ(put->file_id, id.to_base58());
  }
  // Both puts publish the same file id, and the second one finds the record the first wrote under
  // the lock.
  EXPECT_EQ(stats().count, before + 2);  // the file and one info object
  EXPECT_TRUE(recorded(id));
}

// Each row makes the stack fail one kind of request once.
struct FailingStep {
  // Shown in the trace of a failing round; it has no effect on the rule.
  const char* name;
  // A JSON object left open on purpose: the tests append the code and the message, then one brace
  // that closes the rule and one that closes the control request.
  const char* rule;
};

TEST_F(AppTest, AFailedRequestEndsThePutAndLeavesNoEntryUntilTheNextPut) {
  write_file(mount_ / "d/s/c", "C");
  const ObjId c = file_id("C");
  const ObjId root = dir_id({{"s", dir_id({{"c", c}})}});
  const FailingStep steps[] = {
      {"commit", R"({"path_prefix":"/root-state/op-env/transaction","method":"POST")"},
      {"walk list", R"({"path_prefix":"/root-state/op-env/list")"},
      {"access update", R"({"path_prefix":"/non","method":"PUT")"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The status is asserted because a rule the sim did not accept would let the put succeed and
    // make the round meaningless.
    ASSERT_EQ(sim_.control(std::string(R"({"reset":true,"fail":)") + step.rule +
                           R"(,"code":11,"msg":"injected"}})"),
              200);
    auto failed = put("d");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), StackErrorCode::InternalError);
    EXPECT_EQ(failed.error().msg(), "injected");
    // The record comes after publishing and the walk, so a fault in either, or in the commit, must
    // leave no entry behind.
    EXPECT_FALSE(recorded(root));
  }
  // Nothing is cleaned up between the rounds. Objects that failed puts already published stay on
  // the stack, and the next put has to cope with them and complete.
  auto put = put_ok("d");
  EXPECT_EQ(put.file_id, root.to_base58());
  EXPECT_TRUE(recorded(root));
}

// The paths below `rel` (relative to `mount`) in depth-first pre-order, names in byte order:
// the order in which the stack lists a published directory.
std::vector<std::string> preorder(const fs::path& mount, const std::string& rel) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(mount / rel))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order. Comparing strings puts "f10" before "f2", which is
  // the byte order wanted here.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& name : names) {
    const std::string child = rel + "/" + name;
    // The folder goes in before what lies below it: for "t/s" the list runs t/s, t/s/c, t/s/dup,
    // t/s/u, t/s/u/v, t/s/u/w. An empty folder adds just itself.
    out.push_back(child);
    if (fs::is_directory(mount / child)) {
      auto below = preorder(mount, child);
      out.insert(out.end(), below.begin(), below.end());
    }
  }
  return out;
}

// Nested folders, an empty one, one file under two names: the walk with requests in flight
// together updates what the walk with one request at a time updates, and reports the same leaves
// in the same order.
TEST_F(AppTest, TheConcurrentWalkDoesWhatTheWalkOneRequestAtATimeDoes) {
  write_file(mount_ / "t/a", "A");
  write_file(mount_ / "t/b", "B");
  write_file(mount_ / "t/s/c", "C");
  // The same content as t/a, hence the same id at a second path; both paths must appear among the
  // leaves.
  write_file(mount_ / "t/s/dup", "A");
  write_file(mount_ / "t/s/u/v", "V");
  write_file(mount_ / "t/s/u/w", "W");
  write_file(mount_ / "t/x/y/z/deep", "D");
  fs::create_directories(mount_ / "t/empty");
  // Twelve siblings exceed the bound of four used below, and names from f0 to f11 tell byte order
  // from numeric order.
  for (int i = 0; i < 12; ++i)
    write_file(mount_ / "t/many" / ("f" + std::to_string(i)), "m" + std::to_string(i));
  // Published apart from the walk, so that the request counts below cover walks alone. The path is
  // resolved first, as put does before it calls publish_file.
  auto root = wait_for(pool_, app_->app()->publish_file(fs::canonical(mount_ / "t").string()));
  ASSERT_TRUE(root) << root.error().to_string();
  // A stack that takes a moment to answer, so that requests in flight meet.
  ASSERT_EQ(sim_.control(R"({"delay_ms":2})"), 200);

  struct Walked {
    std::vector<common::LeafPinInfo> leafs;
    std::uint64_t requests = 0;
  };
  // Runs one walk over the already published tree and takes the difference of the request counter
  // around it. The bound may be changed here because the previous walk has ended.
  auto walk = [&](std::size_t bound) {
    app_->app()->set_walk_in_flight(bound);
    const std::uint64_t before = stat("requests");
    auto leafs = wait_for(pool_, app_->app()->publish_all(*root, "t"));
    if (!leafs) throw std::runtime_error(leafs.error().to_string());
    return Walked{*leafs, stat("requests") - before};
  };
  const Walked one = walk(1);
  const Walked four = walk(4);
  EXPECT_EQ(four.leafs, one.leafs);
  EXPECT_EQ(four.requests, one.requests) << "the same access updates and listings";
  std::vector<std::string> paths;
  for (const auto& leaf : four.leafs) paths.push_back(leaf.path);
  // Checked against the file system too, since two walks that agree could share the same wrong
  // order.
  EXPECT_EQ(paths, preorder(mount_, "t"));
  for (const auto& leaf : four.leafs)
    EXPECT_TRUE(stored(ObjId::from_base58(leaf.file_id).value())) << leaf.path;
  // The upper limit shows that the bound holds. The lower one shows that the second walk really
  // overlapped; otherwise its equality with the first would prove little.
  const std::uint64_t most = stat("max_in_flight");
  EXPECT_LE(most, 4u);
  EXPECT_GE(most, 2u) << "requests overlapped";
  EXPECT_EQ(stat("open_envs"), 0u) << "every listing ended its environment";

  // The put around the walk: the same leaves in its report, and one record written.
  ASSERT_FALSE(recorded(*root));
  // Taken after publishing, so the files and folders are already counted and the put may add just
  // its record.
  const auto objects = stats().count;
  const auto put = put_ok("t");
  EXPECT_EQ(put.file_id, root->to_base58());
  EXPECT_EQ(put.leafs, one.leafs);
  EXPECT_TRUE(recorded(*root));
  EXPECT_EQ(stats().count, objects + 1) << "the info object, nothing else";
}

// A fault in the middle of a walk: the put fails with it, and once it has returned nothing of
// the walk is left, neither a request still to come nor an open environment.
TEST_F(AppTest, AFailureInTheMiddleOfAWalkEndsThePutWithNothingLeftRunning) {
  // Forty files with the distinct contents "0" to "39" in four folders: with the root that makes
  // 45 objects and five folders to list, so both faults below strike well inside the walk.
  for (int d = 0; d < 4; ++d)
    for (int f = 0; f < 10; ++f)
      write_file(mount_ / "w" / ("d" + std::to_string(d)) / ("f" + std::to_string(f)),
                 std::to_string(d * 10 + f));
  // A skip of 20 lets twenty matching requests pass and fails the 21st; a skip of 2 fails the
  // third.
  const FailingStep steps[] = {
      {"the 21st access update", R"({"path_prefix":"/non","method":"PUT","skip":20)"},
      {"the 3rd listing", R"({"path_prefix":"/root-state/op-env/list","skip":2)"},
  };
  auto root = wait_for(pool_, app_->app()->publish_file(fs::canonical(mount_ / "w").string()));
  ASSERT_TRUE(root) << root.error().to_string();
  // With a delay on the answers, and the default bound of 16 requests, others are still under way
  // when the fault arrives.
  ASSERT_EQ(sim_.control(R"({"delay_ms":1})"), 200);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(
        sim_.control(std::string(R"({"fail":)") + step.rule + R"(,"code":11,"msg":"injected"}})"),
        200);
    auto failed = put("w");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), stack::StackError(StackErrorCode::InternalError, "injected"));
    // Read as soon as the put has returned: a failing walk must wait for its own branches and end
    // their environments before it reports the error.
    EXPECT_EQ(stat("open_envs"), 0u);
    // Sampled twice, 100 ms apart, which is long against the 1 ms delay, so a straggling request
    // would raise the counter. Reading the counters does not itself count as a request.
    const std::uint64_t requests = stat("requests");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(stat("requests"), requests) << "a request of the walk came after it returned";
    EXPECT_EQ(stat("in_flight"), 0u);
    EXPECT_FALSE(recorded(*root)) << "a failed walk records nothing";
  }
  EXPECT_EQ(put_ok("w").file_id, root->to_base58());
  EXPECT_TRUE(recorded(*root));
}

TEST_F(AppTest, DeleteForgetsTheRecordAndSucceedsAgainWhenNothingIsLeft) {
  write_file(mount_ / "f", "gone soon");
  const ObjId id = file_id("gone soon");
  put_ok("f");
  const auto info = recorded(id);
  ASSERT_TRUE(info);

  // The first round removes the entry and the info object; the second finds no entry and must
  // still succeed with the same id.
  for (int round = 0; round < 2; ++round) {
    auto deleted = wait_for(pool_, app_->delete_object(id));
    ASSERT_TRUE(deleted) << deleted.error().to_string();
    EXPECT_EQ(*deleted, id);
    EXPECT_FALSE(recorded(id));
    EXPECT_FALSE(stored(*info));
  }
  // Deleting touches the record alone; the content stays readable under its id.
  EXPECT_TRUE(stored(id)) << "the published object itself stays";

  // The record comes back with the next put.
  put_ok("f");
  EXPECT_TRUE(recorded(id));
}

TEST_F(AppTest, TheRecordStepIsLoggedAndAMissingRecordIsNamedWhereItWasFound) {
  // The logger is shared by the whole process, so it is set back to errors right after the
  // capture, before any check can end the test.
  logger::replace_logger(
      std::make_shared<logger::WorkingLogger>(logger::Filter::parse("ood_storage=info"), false));
  write_file(mount_ / "f", "logged");
  const ObjId id = file_id("logged");
  ::testing::internal::CaptureStderr();
  put_ok("f");
  const std::string out = ::testing::internal::GetCapturedStderr();
  logger::replace_logger(
      std::make_shared<logger::WorkingLogger>(logger::Filter::parse("error"), false));

  const std::string ood = app_->app()->stack()->local_device()->device_id.to_base58();
  const std::string step = "] upload_file " + ood + " " + id.to_base58() + " f";
  // The log line carries the source path as the compiler spelled it, so ood_cli.cpp and this file
  // have to be compiled with the same form of path.
  EXPECT_NE(out.find("ood_storage::log_helper] [" + std::string(kSourceDir) + "/ood_cli.cpp:"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(step + " start\n"), std::string::npos) << out;
  EXPECT_NE(out.find(step + " complete\n"), std::string::npos) << out;
  // Expected even though the put succeeds: upload_file first looks for an existing record, and on
  // a first put that look-up logs its miss.
  EXPECT_NE(out.find("ood_storage::ood_cli] can't find " + id.to_base58() + " info object\n"),
            std::string::npos)
      << out;

  // Outside of put: the look-up names where it failed; removal of a missing entry is NotFound.
  const ObjId never = file_id("never published");
  // Calls the steps directly, so the test has to supply what upload_file and delete_object
  // otherwise do: an environment under the id's lock. The guard must outlive both calls, which
  // take its environment by reference.
  auto guard = wait_for(pool_, app_->app()->meta_store()->create_path_op_env_named_locked(
                                   App::get_locker_name(never)));
  ASSERT_TRUE(guard);
  auto conn = app_->app()->meta_store()->create_connection_ref();
  auto missing = wait_for(pool_, app_->app()->get_info_object(guard->obj, *conn, never));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), StackErrorCode::NotFound);
  const std::string& msg = missing.error().msg();
  EXPECT_NE(msg.find("ood_cli.cpp:"), std::string::npos) << msg;
  EXPECT_TRUE(msg.ends_with(" msg:can't find " + never.to_base58() + " info object")) << msg;
  auto removed = wait_for(pool_, app_->app()->remove_object(guard->obj, *conn, never));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code(), StackErrorCode::NotFound);
}

TEST_F(AppTest, StatsCountTheStacksObjects) {
  // A new sim holds no objects, and coming online adds none, so the figures after the put belong
  // to that put: the file and its info object.
  EXPECT_EQ(stats(), (common::OODStatus{0, 0}));
  write_file(mount_ / "f", "x");
  put_ok("f");
  const auto filled = stats();
  EXPECT_EQ(filled.count, 2u);
  EXPECT_GT(filled.storage_size, 0u);
}

TEST_F(AppTest, APathLeavingTheMountPointIsRefusedBeforeAnythingIsPublished) {
  const fs::path outside = dir_.path() / "outside";
  write_file(outside / "secret", "s");
  fs::create_directory_symlink(outside, mount_ / "link_dir");
  fs::create_symlink(outside / "secret", mount_ / "link_file");
  write_file(mount_ / "inside", "i");
  fs::create_symlink(mount_ / "inside", mount_ / "link_inside");

  // Covers "..", links to a folder, links to a file and a path through a link. The last one starts
  // at a folder that does not exist, so it cannot be resolved at all.
  for (const char* path : {"../outside/secret", "../outside", "link_dir", "link_dir/secret",
                           "link_file", "x/../../outside/secret"}) {
    SCOPED_TRACE(path);
    auto refused = put(path);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("not valid file or dir"), std::string::npos)
        << refused.error().to_string();
  }
  // The count covers all the refusals above: not one of them may have published something before
  // failing.
  EXPECT_EQ(stats().count, 0u);

  // A path that does not exist is refused too: a name missing at the check could be a link by
  // the time the stack reads it.
  auto missing = put("no/such/file");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("not valid file or dir"), std::string::npos);

  // Links as such are not refused, only where they lead counts; the published id is that of the
  // target's content.
  auto inside = put("link_inside");
  ASSERT_TRUE(inside) << inside.error().to_string();
  EXPECT_EQ(inside->file_id, file_id("i").to_base58());
}

// Runs without a stack, since the resolution depends on the file system alone.
TEST(ResolvePathInMount, GivesTheResolvedPathOnlyWhenItExistsInsideTheMountPoint) {
  TempDir dir;
  // The temporary folder may itself be reached through a link; without resolving it first, the
  // expected strings would not match the resolved results.
  const fs::path base = fs::canonical(dir.path());
  const fs::path mount = base / "data";
  fs::create_directories(mount / "x");
  // Its name begins with that of the mount folder, so a plain comparison of string prefixes would
  // wrongly take data2 for a path inside data.
  fs::create_directories(base / "data2");
  fs::create_directory_symlink(mount / "x", mount / "to_x");
  fs::create_directory_symlink(base / "data2", mount / "to_data2");
  // Lets the mount point itself be given as a link; the results must still name the real folder.
  fs::create_directory_symlink(mount, base / "data_link");
  const std::string m = mount.string();
  fs::create_directories(base / "disk2" / "photos");
  fs::create_directory_symlink(base / "disk2" / "photos", mount / "photos");
  fs::create_directory_symlink(base / "disk2", base / "disk2_link");
  const std::string disk2 = (base / "disk2").string();
  struct Case {
    std::string mount_point;
    std::string local;
    std::string resolved;  // empty: refused
    std::vector<std::string> allowed_roots = {};
  };
  // The NUL is built with std::string(1, '\0') because a literal converted from a C string would
  // end there. Among the allowed roots, a missing one such as "/nowhere" must not stop the next
  // from matching, and "disk", a mere string prefix of "disk2", must not match.
  const Case cases[] = {
      {m, m + "/x", m + "/x"},
      {m, m + "/", m},
      {m + "/", m + "//x", m + "/x"},
      {m, m + "/x/../x", m + "/x"},
      {m, m + "/to_x", m + "/x"},
      {(base / "data_link").string(), (base / "data_link" / "to_x").string(), m + "/x"},
      {m, m + "/missing", ""},
      {m, m + "/missing/../x", ""},
      {m, m + "/..", ""},
      {m, m + "/../data2", ""},
      {m, m + "/to_data2", ""},
      {m, m + "/x/../../data2", ""},
      {m, base.string() + "/data2", ""},
      {m, m + "/x" + std::string(1, '\0') + "/../../data2", ""},
      // A disk linked into the mount point: refused unless its folder is an allowed root,
      // which is checked as the mount point is (links resolved, component by component).
      {m, m + "/photos", ""},
      {m, m + "/photos", disk2 + "/photos", {disk2}},
      {m, m + "/photos", disk2 + "/photos", {"/nowhere", disk2 + "/"}},
      {m, m + "/photos", disk2 + "/photos", {(base / "disk2_link").string()}},
      {m, m + "/photos", "", {(base / "disk").string()}},
      {m, m + "/photos", "", {disk2 + "/photos/sub"}},
      {m, m + "/to_data2", "", {disk2}},
      {m, m + "/x", m + "/x", {disk2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    // Fresh for each case, so a value left by an earlier case cannot be mistaken for this one's.
    std::string outside;
    auto resolved = resolve_path_in_mount(c.mount_point, c.local, c.allowed_roots, &outside);
    if (c.resolved.empty()) {
      ASSERT_FALSE(resolved) << *resolved;
      EXPECT_NE(resolved.error().msg().find("not valid file or dir"), std::string::npos);
      // Where an existing path leads is told; a missing path leads nowhere.
      if (fs::exists(c.local) && c.local.find('\0') == std::string::npos)
        EXPECT_EQ(outside, fs::canonical(c.local).string());
      else
        EXPECT_EQ(outside, "");
    } else {
      ASSERT_TRUE(resolved) << resolved.error().to_string();
      EXPECT_EQ(*resolved, c.resolved);
    }
  }
}

// The stack reads the path it is given itself: it must get the path that was checked, with the
// links resolved, so that a link pointed elsewhere after the check changes nothing.
TEST_F(AppTest, ALinkSwappedAfterTheCheckCannotPublishWhatLiesOutside) {
  const fs::path outside = dir_.path() / "outside";
  write_file(outside / "secret", "outside");
  write_file(mount_ / "real" / "secret", "inside");
  fs::create_directory_symlink(mount_ / "real", mount_ / "link");
  std::string checked;
  // The hook runs inside put, between the check and the hand-over to the stack, and captures
  // locals by reference; that holds because put_ok waits for the put to end.
  app_->app()->set_path_checked_hook([&](const std::string& path) {
    checked = path;
    fs::remove(mount_ / "link");
    fs::create_directory_symlink(outside, mount_ / "link");
  });

  // By the time the stack reads, link/secret leads to the file outside. The unresolved path would
  // therefore publish the content "outside", and the two contents differ so that the ids tell
  // which file was read.
  auto put = put_ok("link/secret");
  EXPECT_EQ(checked, fs::canonical(mount_ / "real" / "secret").string());
  EXPECT_EQ(put.file_id, file_id("inside").to_base58());
  EXPECT_FALSE(stored(file_id("outside")));
}

TEST_F(AppTest, HandlesOpenedWithOneConfigurationShareTheApplicationAndOwner) {
  // A second client on the same sim. The application id is derived from the fixed application name
  // and the people id, so equal settings must give equal ids.
  auto again = open();
  EXPECT_EQ(again.app()->app_id(), app_->app()->app_id());
  EXPECT_EQ(again.app()->owner(), app_->app()->owner());
  EXPECT_EQ(app_->app()->app_id(), app_->app()->stack()->dec_id());

  // Changes a copy, since app_ shares the original configuration.
  auto bad = std::make_shared<common::Config>(*config_);
  bad->people_id = "not an id";
  auto refused = wait_for(pool_, VOODApp::create(bad, pool_.get_executor(), sim_.options()));
  ASSERT_FALSE(refused);
  // The code tells a people id that cannot be parsed from a stack that cannot be reached.
  EXPECT_EQ(refused.error().code(), StackErrorCode::InvalidParam);
}

}  // namespace
}  // namespace ood_storage
