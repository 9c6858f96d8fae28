// The stack client against a real stack-sim process on an ephemeral port: every operation, the
// error forms, the online wait and the fault controls.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/config.h"
#include "node/device_identity.h"
#include "ood-lib/sim_fixture.h"
#include "stack/client.h"
#include "stack/client_test_util.h"
#include "stack/device_file.h"
#include "stack/http_pool.h"

namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace stack;
using Clock = std::chrono::steady_clock;

using ood_lib::sim_test::SimProcess;
using stack::test_util::run;

// The configured default people id is also the owner the simulated device reports, so tests can
// compare the two directly. A malformed constant would throw from value() here.
ObjId owner_id() {
  return ObjId::from_base58(common::Config::kDefaultPeopleId).value();
}

// Keeps what the client tells its observer: the operation environments it holds open.
struct EnvironmentCount final : ClientObserver {
  void exchanged(Operation, ExchangeOutcome, Clock::duration) noexcept override {}
  void environment_opened() noexcept override { ++open; }
  void environment_closed() noexcept override { --open; }
  // A net count, opens minus closes, so a session that is never reported closed leaves it above
  // its starting value.
  std::atomic<int> open = 0;
};

// GoogleTest builds a new fixture for each test, so every test has its own sim process, io_context
// and client, and no stored objects or fault settings carry over. No thread runs ioc_ in the
// background: client work moves forward only while a test drives it through run() or run_for().
class StackClientSim : public ::testing::Test {
 protected:
  void SetUp() override {
    dec_ = derive_app_id(owner_id(), "nimbra-upload").value();
    client_ = open(dec_);
    // A failed assertion in SetUp makes GoogleTest skip the test body, so the tests can count on
    // an online client. This wait also sends one request, which the request totals further down
    // must include.
    ASSERT_TRUE(run(ioc_, client_->wait_online(10s)).has_value());
  }
  // Every client opened here reports to the same environments_ counter. The 100ms pause spaces the
  // repeated online checks and keeps several of them within a one-second wait.
  std::shared_ptr<StackClient> open(ObjId dec, std::chrono::milliseconds request_timeout = 5s) {
    StackClient::Options o;
    o.endpoint = sim_.endpoint();
    o.request_timeout = request_timeout;
    o.not_online_pause = 100ms;
    o.observer = environments_;
    return StackClient::open(ioc_.get_executor(), dec, o).value();
  }
  // Sends a fault-control document to the sim.
  void control(std::string json) {
    // Control posts go through a pool of their own, so they never show in a client's
    // connections_opened() or requests_sent().
    auto pool = std::make_shared<HttpPool>(ioc_.get_executor(),
                                           wire::parse_endpoint(sim_.endpoint()).value(), 1);
    wire::HttpRequest req{wire::HttpMethod::Post, "/sim/control",     {},
                          std::move(json),        "application/json", {}};
    auto reply = run(ioc_, pool->exchange(req, Clock::now() + 5s));
    // A fatal assertion returns only from this helper. The calling test is marked failed but runs
    // on.
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200u) << reply->body;
  }

  // Members are destroyed in reverse order: the client goes first, then the io_context, and the
  // sim process last, so the server outlives everything that talks to it.
  SimProcess sim_;
  std::shared_ptr<EnvironmentCount> environments_ = std::make_shared<EnvironmentCount>();
  asio::io_context ioc_;
  ObjId dec_;
  std::shared_ptr<StackClient> client_;
};

TEST_F(StackClientSim, OnlineWaitLearnsTheDeviceOfTheDescriptionFiles) {
  auto local = client_->local_device();
  ASSERT_TRUE(local.has_value());
  auto file = read_device_desc(sim_.desc_dir() / "device.desc");
  ASSERT_TRUE(file.has_value());
  // The id is computed again from the description file, so this checks the answer received over
  // the wire against what is on disk.
  EXPECT_EQ(local->device_id, file->object_id().value());
  EXPECT_EQ(local->owner, owner_id());

  auto device = run(ioc_, client_->get_device());
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->raw, local->raw);

  // The node's start-up takes the same identity from those files.
  common::Config config;
  // Capture has to start before load_device prints. GetCapturedStdout both returns the text and
  // ends the capture, so the two calls must stay paired.
  testing::internal::CaptureStdout();
  node::load_device(config, sim_.desc_dir());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("load anonymous device success!"),
            std::string::npos);
  EXPECT_EQ(config.device_id, local->device_id.to_base58());
  EXPECT_EQ(config.owner_id, owner_id().to_base58());
}

TEST_F(StackClientSim, NamedObjectStore) {
  auto app = new_app(owner_id(), "some app");
  auto bytes = app.to_vec().value();
  auto id = app.object_id().value();

  auto stat0 = run(ioc_, client_->noc_stat());
  ASSERT_TRUE(stat0.has_value());
  EXPECT_EQ(stat0->count, 0u);

  // The rows run in order against one object id, each depending on the state the last one left:
  // the first stores the object, the same bytes again change nothing, new access bits update it,
  // and a put without bytes updates access alone.
  struct {
    std::optional<std::vector<std::uint8_t>> raw;
    std::optional<AccessString> access;
    std::string result;
  } puts[] = {
      {bytes, std::nullopt, "Accept"},
      {bytes, std::nullopt, "AlreadyExists"},
      {bytes, AccessString::full(), "Updated"},
      {std::nullopt, AccessString::default_value(), "Updated"},  // metadata only
  };
  for (const auto& p : puts) {
    auto r = run(ioc_, client_->put_object(id, p.raw, p.access));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->result, p.result);
  }

  auto got = run(ioc_, client_->get_object(id, std::nullopt));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->object_id, id);
  EXPECT_EQ(got->object_raw, bytes);

  auto stat = run(ioc_, client_->noc_stat());
  ASSERT_TRUE(stat.has_value());
  // Four puts to one id leave one object, and the storage size equals a single encoding, so
  // repeats are not counted twice.
  EXPECT_EQ(stat->count, 1u);
  EXPECT_EQ(stat->storage_size, bytes.size());

  auto gone = run(ioc_, client_->delete_object(id, std::nullopt));
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone.value(), bytes);
  // Deleting an absent object is a success with an empty value, not an error. The first delete
  // handed back the removed bytes.
  EXPECT_EQ(run(ioc_, client_->delete_object(id, std::nullopt)).value(), std::nullopt);

  // Errors come back with the sim's codes.
  EXPECT_EQ(run(ioc_, client_->get_object(id, std::nullopt)).error().code(),
            StackErrorCode::NotFound);
  // The same kind of metadata-only put succeeded in the table above. It fails now because the
  // object is gone and there is nothing to attach the access to.
  EXPECT_EQ(run(ioc_, client_->put_object(id, std::nullopt, AccessString::full())).error().code(),
            StackErrorCode::NotFound);
  auto other = new_app(owner_id(), "other").object_id().value();
  // The bytes encode the first app, so they do not match the id they are sent under.
  EXPECT_EQ(run(ioc_, client_->put_object(other, bytes, std::nullopt)).error().code(),
            StackErrorCode::InvalidParam);
}

TEST_F(StackClientSim, ResolveOodNamesTheDevice) {
  auto r = run(ioc_, client_->resolve_ood(owner_id(), std::nullopt));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front(), client_->local_device()->device_id);
}

TEST_F(StackClientSim, PublishAndListADirectory) {
  fs::path root = sim_.dir() / "content";
  fs::create_directories(root / "sub dir");
  std::ofstream(root / "a.txt") << "hello";
  std::ofstream(root / "sub dir" / "b.txt") << "world";

  PublishFileRequest req;
  req.owner = owner_id();
  req.local_path = root.string();
  req.access = AccessString::full();
  auto published = run(ioc_, client_->publish_file(req));
  ASSERT_TRUE(published.has_value()) << published.error().to_string();
  EXPECT_EQ(published->obj_type_code(), obj_type::kObjectMap);
  // Publishing unchanged content again gives the same object id.
  EXPECT_EQ(run(ioc_, client_->publish_file(req)).value(), published.value());

  auto env = run(ioc_, client_->root_state().create_single_op_env());
  ASSERT_TRUE(env.has_value()) << env.error().to_string();
  EXPECT_GT(env->sid(), 0u);
  // A single-object environment starts without a target; load() points it at the published map
  // before list() reads it.
  ASSERT_TRUE(run(ioc_, env->load(published.value())).has_value());
  auto entries = run(ioc_, env->list());
  ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
  // The listing covers one level: a.txt and the folder appear, while b.txt stays inside the
  // folder's own map. The checks below also rely on the entries' order.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "a.txt");
  EXPECT_EQ((*entries)[0].id.obj_type_code(), obj_type::kFile);
  EXPECT_EQ((*entries)[1].name, "sub dir");
  EXPECT_EQ((*entries)[1].id.obj_type_code(), obj_type::kObjectMap);

  req.local_path = (root / "missing").string();
  EXPECT_EQ(run(ioc_, client_->publish_file(req)).error().code(), StackErrorCode::InvalidParam);
}

TEST_F(StackClientSim, PathEnvironmentsCommitAndAbort) {
  const ObjId value = new_app(owner_id(), "v1").object_id().value();
  const ObjId value2 = new_app(owner_id(), "v2").object_id().value();
  const std::string key = "/vood/" + value.to_base58();
  auto state = client_->root_state();

  auto env = run(ioc_, state.create_path_op_env()).value();
  // The third argument is the value expected at the path and the fourth allows it to be created.
  // The call returns the previous value, which is empty for a new path.
  EXPECT_EQ(run(ioc_, env.set_with_path(key, value, std::nullopt, true)).value(), std::nullopt);
  EXPECT_EQ(run(ioc_, env.get_by_path(key)).value(), value);
  // Not visible elsewhere before the commit.
  auto other = run(ioc_, state.create_path_op_env()).value();
  EXPECT_EQ(run(ioc_, other.get_by_path(key)).value(), std::nullopt);
  auto c1 = run(ioc_, env.commit());
  ASSERT_TRUE(c1.has_value()) << c1.error().to_string();
  // This environment was opened before the commit and had already read the path as empty, yet it
  // sees the new value: reads are not frozen at opening.
  EXPECT_EQ(run(ioc_, other.get_by_path(key)).value(), value);

  // Replace, then abandon: the committed value stays.
  auto env2 = run(ioc_, state.create_path_op_env()).value();
  // The expected value matches what is stored, so the replacement goes through and the old value
  // comes back.
  EXPECT_EQ(run(ioc_, env2.set_with_path(key, value2, value, false)).value(), value);
  ASSERT_TRUE(run(ioc_, env2.abort()).has_value());
  auto env3 = run(ioc_, state.create_path_op_env()).value();
  EXPECT_EQ(run(ioc_, env3.get_by_path(key)).value(), value);
  // The path holds value while the caller expects value2, so nothing is replaced. The environment
  // stays usable after this error and the next one.
  EXPECT_EQ(run(ioc_, env3.set_with_path(key, value2, value2, false)).error().code(),
            StackErrorCode::NotMatch);
  // With creation off, a path whose parent does not exist is an error rather than being built on
  // the way.
  EXPECT_EQ(run(ioc_, env3.set_with_path("/none/x", value, std::nullopt, false)).error().code(),
            StackErrorCode::NotFound);

  // Remove and commit.
  EXPECT_EQ(run(ioc_, env3.remove_with_path(key, std::nullopt)).value(), value);
  // The second remove sees this environment's own uncommitted removal and finds nothing, which is
  // again a success.
  EXPECT_EQ(run(ioc_, env3.remove_with_path(key, std::nullopt)).value(), std::nullopt);
  auto c2 = run(ioc_, env3.commit());
  ASSERT_TRUE(c2.has_value());
  EXPECT_GT(c2->revision, c1->revision);
  EXPECT_NE(c2->dec_root, c1->dec_root);
  // A committed environment is over.
  EXPECT_FALSE(run(ioc_, env3.get_by_path(key)).has_value());

  // A new environment confirms that the removal reached the shared state, not just env3's private
  // view.
  auto env4 = run(ioc_, state.create_path_op_env()).value();
  EXPECT_EQ(run(ioc_, env4.get_by_path(key)).value(), std::nullopt);
}

// The observer is told of every session the client holds: opened on creation, ended on a
// commit, an answered abort, or the abort a dropped handle sends.
TEST_F(StackClientSim, TheObserverFollowsEverySession) {
  const auto open_envs = [&] { return environments_->open.load(); };
  // The checks use differences from this starting count, so they hold whatever was open before.
  const int before = open_envs();
  auto state = client_->root_state();
  auto committed = run(ioc_, state.create_path_op_env()).value();
  auto aborted = run(ioc_, state.create_path_op_env()).value();
  auto single = run(ioc_, state.create_single_op_env()).value();
  EXPECT_EQ(open_envs() - before, 3);
  ASSERT_TRUE(run(ioc_, committed.commit()).has_value());
  EXPECT_EQ(open_envs() - before, 2);
  ASSERT_TRUE(run(ioc_, aborted.abort()).has_value());
  EXPECT_EQ(open_envs() - before, 1);
  { auto dropped = std::move(single); }
  // The drop's abort runs on a task of its own.
  ioc_.restart();
  // At most 250 rounds of 20ms, about 5s in total, and the loop ends as soon as the close is
  // reported.
  for (int i = 0; i < 250 && open_envs() - before != 0; ++i) ioc_.run_for(20ms);
  EXPECT_EQ(open_envs() - before, 0);
}

TEST_F(StackClientSim, KeptAliveConnectionCarriesEveryRequest) {
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(run(ioc_, client_->noc_stat()).has_value());
  EXPECT_EQ(client_->connections_opened(), 1u);
  // 30 calls here plus one from SetUp make 31. They run one after another, so a single connection
  // is enough.
  EXPECT_EQ(client_->requests_sent(), 31u);  // with the online wait's request
}

TEST_F(StackClientSim, FaultControls) {
  control(R"({"fail":{"path_prefix":"/util/noc_info","code":11,"msg":"disk on fire"}})");
  auto failed = run(ioc_, client_->noc_stat());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), StackError(StackErrorCode::InternalError, "disk on fire"));
  EXPECT_TRUE(run(ioc_, client_->noc_stat()).has_value());  // the rule was for one request

  // A reset before any reply byte on a kept-alive connection looks like a stale connection: the
  // request is sent once more on a fresh one. A second reset is reported.
  control(R"({"drop":{"path_prefix":"/util/noc_info"}})");
  // Read just before the call so that the difference covers that call alone: the dropped attempt
  // and its repeat make two.
  auto sent = client_->requests_sent();
  EXPECT_TRUE(run(ioc_, client_->noc_stat()).has_value());
  EXPECT_EQ(client_->requests_sent(), sent + 2);
  // Two drops use up both the first attempt and its one repeat, so the error reaches the caller.
  // No rule is then left, and the next call succeeds.
  control(R"({"drop":{"path_prefix":"/util/noc_info","times":2}})");
  EXPECT_EQ(run(ioc_, client_->noc_stat()).error().code(), StackErrorCode::ConnectFailed);
  EXPECT_TRUE(run(ioc_, client_->noc_stat()).has_value());

  control(R"({"delay_ms":1500})");
  // The 300ms limit is well below the 1500ms delay, whereas the fixture client's 5s limit would
  // outlast it.
  auto slow = open(dec_, 300ms);
  EXPECT_EQ(run(ioc_, slow->noc_stat()).error().code(), StackErrorCode::Timeout);
  // If the delay still applied, three requests could not fit into the one-second wait below.
  control(R"({"reset":true})");

  // Offline: the wait asks again after each 503 until its deadline.
  control(R"({"online":false})");
  // A new client is needed because client_ learned its device in SetUp, and the check below
  // expects none to be known.
  auto waiting = open(dec_);
  auto start = Clock::now();
  auto w = run(ioc_, waiting->wait_online(1s));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().code(), StackErrorCode::Timeout);
  // The bound leaves a second of slack over the 1s deadline for slow machines, yet still catches a
  // wait that ignores it.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
  // With 100ms pauses about ten requests could fit in the second; three are enough to show that
  // the wait keeps asking.
  EXPECT_GE(waiting->requests_sent(), 3u);
  EXPECT_FALSE(waiting->local_device().has_value());
  control(R"({"online":true})");
  // A wait that timed out does not spoil the client: the same one succeeds once the sim is online.
  EXPECT_TRUE(run(ioc_, waiting->wait_online(1s)).has_value());
}

}  // namespace
