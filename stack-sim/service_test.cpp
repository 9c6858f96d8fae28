/*
 * Drives the request protocol in process: the tests pass a Request to Service::handle and check
 * the Reply's status, headers, body and planned delay. One fixture owns a temporary folder, the
 * store opened in it, the root state over that store and the service over both, so a test can also
 * read or change the lower layers directly. Tests of op envs first create an environment and then
 * carry its sid through later calls. Settings made through /sim/control stay in the service
 * between requests, so within a test the order of calls matters.
 */
#include "stack-sim/service.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "stack-sim/test_support.h"
#include "stack/device_file.h"

namespace stack_sim {
namespace {

using stack::ObjId;
using testing::Bytes;
using testing::id_of;
using testing::TempDir;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The application that calls unless a test passes another id, such as id_of(0xB2), to be seen as a
// second application.
const ObjId kApp = id_of(0xA1);
// Goes into the device when the fixture is built, so resolving this id must lead to that device,
// while an unrelated id gets 404.
const ObjId kOwner = id_of(0x0E);

// Each test gets a new instance, and with it an empty store and a service without fault rules.
class ServiceTest : public ::testing::Test {
 protected:
  // The 0 stands where Sim::start passes the base from RootState::next_sid_base.
  ServiceTest()
      : store_(Store::open(dir_ / "data").value()),
        rs_(*store_, 0),
        service_(*store_, rs_, load_or_create_device(*store_, kOwner).value()) {}

  // Sends a request as application dec. Requests that must lack these common headers, or carry
  // broken ones, have to go to service_.handle directly.
  Reply call(const std::string& method, const std::string& target, Headers headers = {},
             std::string body = {}, const ObjId& dec = kApp) {
    // Placed first because Request::header returns the first match: dec wins even if headers holds
    // another cyfs-dec-id.
    headers.emplace(headers.begin(), "cyfs-dec-id", dec.to_base58());
    // Placed last for the opposite effect: a cyfs-flags given in headers would be found before
    // this default.
    headers.emplace_back("cyfs-flags", "0");
    return service_.handle(Request{method, target, std::move(headers), std::move(body)});
  }
  // A wrong content type is only recorded as a failure, but a body that is not JSON makes parse
  // throw, which ends the test.
  static boost::json::object json(const Reply& r) {
    EXPECT_EQ(r.content_type, "application/json") << r.body;
    return boost::json::parse(r.body).as_object();
  }
  // Matches the exact spelling, unlike the case-insensitive Request::header, so tests must use the
  // name as the service writes it. The placeholder tells a missing header from an empty one.
  static std::string header(const Reply& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return "<absent>";
  }
  // The error code of a failed reply, as sent.
  static std::string code(const Reply& r) {
    // Calling this on a successful reply is itself a test failure. The code travels as a JSON
    // string, so tests compare with "4" and not with 4.
    EXPECT_GE(r.status, 400u) << r.body;
    return std::string(json(r).at("code").as_string());
  }
  // Empty bytes make this a change of access only. With access nullopt the header is left out,
  // which leaves the choice to the service; otherwise it is sent as a decimal number.
  Reply put(const ObjId& id, const Bytes& bytes, std::optional<std::uint32_t> access) {
    Headers h{{"cyfs-non-action", "put-object"},
              {"cyfs-api-level", "noc"},
              {"cyfs-object-id", id.to_base58()}};
    if (access) h.emplace_back("cyfs-access", std::to_string(*access));
    return call("PUT", "/non/", std::move(h), std::string(bytes.begin(), bytes.end()));
  }
  // For the actions that need no body, get-object and delete-object. Method and action are
  // separate arguments because the service refuses a pair that does not match.
  Reply non(const std::string& method, const std::string& action, const ObjId& id) {
    return call(method, "/non/",
                {{"cyfs-non-action", action},
                 {"cyfs-api-level", "noc"},
                 {"cyfs-object-id", id.to_base58()}});
  }
  // The sid goes into a header, so the body need not repeat it. dec must be the application the
  // environment belongs to, or extra must name that application as the target; otherwise the reply
  // is 403.
  Reply env(const std::string& method, const std::string& what, const std::string& action,
            std::uint64_t sid, std::string body = {}, Headers extra = {}, const ObjId& dec = kApp) {
    extra.emplace_back("cyfs-op-env-action", action);
    extra.emplace_back("cyfs-op-env-sid", std::to_string(sid));
    return call(method, "/root-state/op-env/" + what, std::move(extra), std::move(body), dec);
  }
  // Returns the sid that later env() calls need. The body names no target, so the environment
  // belongs to dec. On failure the missing "sid" member makes at() throw, so the test stops here
  // and does not go on with a bad sid.
  std::uint64_t create_env(const std::string& type, const ObjId& dec = kApp) {
    auto r = call("POST", "/root-state/op-env", {{"cyfs-root-state-aciton", "create-op-env"}},
                  R"({"common":{"dec_id":null,"target_dec_id":null,"target":null,"flags":0},)"
                  R"("op_env_type":")" +
                      type + "\"}",
                  dec);
    EXPECT_EQ(r.status, 200u) << r.body;
    return json(r).at("sid").to_number<std::uint64_t>();
  }
  // A body without a setting leaves that setting as it was, so "{}" just reads the current state;
  // a reset has to be asked for.
  Reply control(const std::string& body) { return call("POST", "/sim/control", {}, body); }

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse, so the service goes before the root state and store it refers to, and the folder goes
  // last.
  TempDir dir_;
  std::unique_ptr<Store> store_;
  RootState rs_;
  Service service_;
};

// Follows one object through put, repeated put, get, access change and delete. The 777 given to
// file_object must come back as the update time from both put and get.
TEST_F(ServiceTest, NamedObjectStoreRoundTrip) {
  const auto obj = testing::file_object(1, 777);
  auto r = put(obj.id, obj.bytes, std::nullopt);
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(header(r, "cyfs-result"), "Accept");
  EXPECT_EQ(header(r, "cyfs-object-update-time"), "777");
  // Putting the same bytes again is no error; only the result header tells it from the first put.
  EXPECT_EQ(header(put(obj.id, obj.bytes, std::nullopt), "cyfs-result"), "AlreadyExists");

  r = non("GET", "get-object", obj.id);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/octet-stream");
  EXPECT_EQ(r.body, std::string(obj.bytes.begin(), obj.bytes.end()));
  EXPECT_EQ(header(r, "cyfs-object-id"), obj.id.to_base58());
  EXPECT_EQ(header(r, "cyfs-object-update-time"), "777");

  // A put without bytes changes the access of a stored object only.
  EXPECT_EQ(header(put(obj.id, {}, kFullAccess), "cyfs-result"), "Updated");
  EXPECT_EQ(store_->get_object(obj.id).value()->access, kFullAccess);
  // With no stored object there is no access to change and there are no bytes to store, so this is
  // "not found".
  r = put(id_of(5), {}, kFullAccess);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(code(r), "4");

  // A delete answers with the bytes it removed, so the caller gets the object one last time.
  r = non("DELETE", "delete-object", obj.id);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, std::string(obj.bytes.begin(), obj.bytes.end()));
  r = non("GET", "get-object", obj.id);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(code(r), "4");
  // Deleting what is already gone succeeds with an empty body, whereas getting it is a 404.
  // Callers can therefore repeat a delete.
  r = non("DELETE", "delete-object", obj.id);
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.body.empty());
}

// Each case has one defect, to pin down the status and code it leads to. Most are the caller's
// error, 400 with code 2; bytes that do not decode give 500 with code 8, and an unknown path 501
// with code 6.
TEST_F(ServiceTest, MalformedRequestsGetTheErrorForm) {
  const auto a = testing::file_object(1);
  // A second valid object, so that sending a's bytes under b's id can fail only because the two do
  // not belong together.
  const auto b = testing::file_object(2);
  struct Case {
    const char* name;
    Request request;
    unsigned status;
    const char* code;
  };
  const std::string dec = kApp.to_base58();
  const Case cases[] = {
      {"no application id", {"GET", "/util/noc_info", {}, {}}, 400, "2"},
      {"application id not base58",
       {"GET", "/util/noc_info", {{"cyfs-dec-id", "0OIl"}}, {}},
       400,
       "2"},
      {"flags not decimal",
       {"GET", "/util/noc_info", {{"cyfs-dec-id", dec}, {"cyfs-flags", "x"}}, {}},
       400,
       "2"},
      {"wrong action for the method",
       {"GET",
        "/non/",
        {{"cyfs-dec-id", dec},
         {"cyfs-non-action", "put-object"},
         {"cyfs-object-id", a.id.to_base58()}},
        {}},
       400,
       "2"},
      {"unknown api level",
       {"GET",
        "/non/",
        {{"cyfs-dec-id", dec},
         {"cyfs-non-action", "get-object"},
         {"cyfs-api-level", "x"},
         {"cyfs-object-id", a.id.to_base58()}},
        {}},
       400,
       "2"},
      {"bytes of another object",
       {"PUT",
        "/non/",
        {{"cyfs-dec-id", dec},
         {"cyfs-non-action", "put-object"},
         {"cyfs-object-id", b.id.to_base58()}},
        std::string(a.bytes.begin(), a.bytes.end())},
       400,
       "2"},
      {"bytes that are no object",
       {"PUT",
        "/non/",
        {{"cyfs-dec-id", dec},
         {"cyfs-non-action", "put-object"},
         {"cyfs-object-id", a.id.to_base58()}},
        "junk"},
       500,
       "8"},
      {"unknown request", {"GET", "/util/nothing", {{"cyfs-dec-id", dec}}, {}}, 501, "6"},
      {"body not JSON", {"POST", "/trans/file", {{"cyfs-dec-id", dec}}, "{"}, 400, "2"},
      {"env without sid",
       {"GET",
        "/root-state/op-env/map",
        {{"cyfs-dec-id", dec}, {"cyfs-op-env-action", "get-by-key"}},
        {}},
       400,
       "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bypasses call(), which would add the application id and flags that some cases leave out or
    // spoil.
    const Reply r = service_.handle(c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(code(r), c.code);
    EXPECT_FALSE(json(r).at("msg").as_string().empty());
  }
  // Neither of the two refused puts stored anything. The device made by the fixture is not counted
  // here either.
  EXPECT_EQ(store_->stat().count, 0u);
}

// Takes a path environment through set, get, commit, remove and abort, and checks at each stage
// who may use it.
TEST_F(ServiceTest, PathEnvOverTheProtocol) {
  const auto sid = create_env("path");
  const std::string body_common = R"({"common":{"dec_id":")" + kApp.to_base58() +
                                  R"(","target_dec_id":null,"target":null,"flags":0,"sid":)" +
                                  std::to_string(sid) + "},";
  auto r = env("PUT", "map", "set-with-key", sid,
               body_common + R"("path":null,"key":"/vood/a b","value":")" + id_of(1).to_base58() +
                   R"(","prev_value":null,"auto_insert":true})");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(json(r).empty()) << "no previous value";

  // Path headers are percent-encoded.
  r = env("GET", "map", "get-by-key", sid, {}, {{"cyfs-op-env-key", "/vood/a%20b"}});
  // The %20 in the header reaches the entry that was set with a plain space, because the key in a
  // JSON body is taken literally.
  EXPECT_EQ(json(r).at("value").as_string(), id_of(1).to_base58());
  r = env("GET", "map", "get-by-key", sid, {}, {{"cyfs-op-env-key", "/vood/none"}});
  // A missing key is answered with an empty object; an error reply would hold "code" and "msg".
  EXPECT_TRUE(json(r).empty());

  // Another application may not touch the env.
  r = env("GET", "map", "get-by-key", sid, {}, {{"cyfs-op-env-key", "/vood/a%20b"}}, id_of(0xB2));
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(code(r), "12");

  r = env("POST", "transaction", "commit", sid, body_common + "}");
  EXPECT_EQ(r.status, 200u) << r.body;
  const auto commit = json(r);
  // The first commit in a new store, so the revision goes from 0 to 1.
  EXPECT_EQ(commit.at("revision").to_number<std::uint64_t>(), 1u);
  EXPECT_TRUE(ObjId::from_base58(commit.at("root").as_string()));
  EXPECT_TRUE(ObjId::from_base58(commit.at("dec_root").as_string()));

  // The entry is committed; removing it in a new env returns it.
  const auto sid2 = create_env("path");
  r = env("DELETE", "map", "remove-with-key", sid2,
          R"({"common":{},"path":null,"key":"/vood/a b","prev_value":null})");
  EXPECT_EQ(json(r).at("value").as_string(), id_of(1).to_base58());
  // The body holds no sid, so the header alone selects the environment to abort.
  r = env("DELETE", "transaction", "abort", sid2, "{}");
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.body.empty());

  // An env created for a target application is that application's.
  const auto sid3 = [&] {
    // The target comes from the header while "common" is empty. The caller is still kApp, which is
    // what the next two requests build on.
    auto created = call("POST", "/root-state/op-env",
                        {{"cyfs-target-dec-id", id_of(0xC3).to_base58()},
                         {"cyfs-root-state-aciton", "create-op-env"}},
                        R"({"common":{},"op_env_type":"path"})");
    return json(created).at("sid").to_number<std::uint64_t>();
  }();
  r = env("GET", "map", "get-by-key", sid3, {}, {{"cyfs-op-env-key", "/vood/a%20b"}});
  EXPECT_EQ(r.status, 403u) << "the creator's own id is not the target application";
  // The same caller gets in once it names the target again. /x does not exist, but a missing key
  // also answers 200, so the status shows access alone.
  r = env("GET", "map", "get-by-key", sid3, {},
          {{"cyfs-op-env-key", "/x"}, {"cyfs-target-dec-id", id_of(0xC3).to_base58()}});
  EXPECT_EQ(r.status, 200u) << r.body;

  // The committed and the aborted environment are gone; the third one is still open.
  EXPECT_EQ(json(call("GET", "/sim/stats")).at("open_envs").to_number<std::uint64_t>(), 1u);
}

// Joins the two halves of the protocol: the file_id a publish returns is loaded into a single
// environment, which then lists the published tree folder by folder.
TEST_F(ServiceTest, PublishThenWalkWithASingleEnv) {
  dir_.write("tree/d/a", "a");
  dir_.write("tree/d/b", "bb");
  dir_.write("tree/d/s/c", "ccc");
  const std::string path = (dir_ / "tree" / "d").string();
  auto r = call("POST", "/trans/file", {{"cyfs-api-level", "ndc"}},
                R"({"common":{"req_path":null,"dec_id":")" + kApp.to_base58() +
                    R"(","level":"ndc","target":null,"referer_object":[],"flags":0},"owner":")" +
                    kOwner.to_base58() + R"(","local_path":")" + path +
                    R"(","chunk_size":4194304,"chunk_method":0,"access":16777215,)"
                    R"("file_id":null,"dirs":null})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto root = ObjId::from_base58(json(r).at("file_id").as_string()).value();
  const auto stat = json(call("GET", "/util/noc_info")).at("stat").as_object();
  // Two folders (d and s) and three files (a, b and c) make five objects.
  EXPECT_EQ(stat.at("count").to_number<std::uint64_t>(), 5u);
  EXPECT_GT(stat.at("storage_size").to_number<std::uint64_t>(), 0u);
  // The access sent as 16777215 must arrive in the store as kFullAccess.
  EXPECT_EQ(store_->get_object(root).value()->access, kFullAccess);

  const auto sid = create_env("single");
  // A single environment starts from a given object, so the load has to come before any listing.
  r = env("POST", "init/target", "load", sid,
          R"({"common":{},"target":")" + root.to_base58() + "\"}");
  ASSERT_EQ(r.status, 200u) << r.body;
  // Without a path header the listing is of the loaded root, here the folder d.
  r = env("GET", "list", "list", sid);
  ASSERT_EQ(r.status, 200u) << r.body;
  std::vector<std::string> keys;
  const auto listed = json(r);
  for (const auto& e : listed.at("result").as_array()) {
    EXPECT_EQ(e.at("content_type").as_string(), "map");
    EXPECT_TRUE(ObjId::from_base58(e.at("value").as_string()));
    keys.emplace_back(e.at("key").as_string());
  }
  // Compared as a vector, so the order counts too. The folder s appears as one entry, and its
  // content is not mixed in.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "s"}));
  // The path is relative to the loaded root: /s is the folder d/s, which holds only c.
  r = env("GET", "list", "list", sid, {}, {{"cyfs-op-env-path", "/s"}});
  EXPECT_EQ(json(r).at("result").as_array().size(), 1u);

  // Checked by the message text, so changing that wording in the service breaks this test.
  r = call("POST", "/trans/file", {}, R"({"local_path":")" + path + R"(/missing"})");
  EXPECT_NE(json(r).at("msg").as_string().find("not valid file or dir"), std::string::npos);
  r = call("POST", "/trans/file", {},
           R"({"local_path":")" + path + R"(","file_id":")" + id_of(1).to_base58() + "\"}");
  EXPECT_EQ(code(r), "2") << "a given file_id must be the computed one";
}

// With publish_bytes_per_s set, a publish answers after the time a real stack would take to hash
// the bytes below the path (a file linked twice is read twice), plus any delay_ms; without it, at
// once.
TEST_F(ServiceTest, PublishCostModel) {
  // Together 4500 bytes in two levels, so a cost of 4500 ms at 1000 bytes per second proves that
  // subfolders are counted.
  dir_.write("big/a", std::string(3000, 'a'));
  dir_.write("big/s/b", std::string(1500, 'b'));
  const auto publish = [&](const std::string& name) {
    return call("POST", "/trans/file", {{"cyfs-api-level", "ndc"}},
                R"({"local_path":")" + (dir_ / name).string() + R"(","owner":")" +
                    kOwner.to_base58() + "\"}");
  };
  using std::chrono::milliseconds;
  // The rows run in order on one service, and settings carry over. The fourth row therefore resets
  // first, to clear the 20 ms of the third; its 4500 bytes at 1 byte per second would take 4500 s
  // and are cut to 3600 s.
  const std::pair<std::string, milliseconds> cases[] = {
      {R"({"reset":true})", milliseconds(0)},
      {R"({"publish_bytes_per_s":1000})", milliseconds(4500)},
      {R"({"publish_bytes_per_s":1000,"delay_ms":20})", milliseconds(4520)},
      {R"({"reset":true,"publish_bytes_per_s":1})", milliseconds(3'600'000)},  // at most an hour
      {R"({"publish_bytes_per_s":0,"delay_ms":0})", milliseconds(0)},
  };
  for (const auto& [body, cost] : cases) {
    SCOPED_TRACE(body);
    ASSERT_EQ(control(body).status, 200u);
    const Reply r = publish("big");
    ASSERT_EQ(r.status, 200u) << r.body;
    // The cost is only reported in the reply, so the row of an hour does not make the test wait.
    EXPECT_EQ(r.delay, cost);
  }
  ASSERT_EQ(control(R"({"publish_bytes_per_s":1000})").status, 200u);
  // Publishing a single file counts that file alone: 1500 bytes at 1000 per second.
  EXPECT_EQ(publish("big/s/b").delay, milliseconds(1500));
  EXPECT_EQ(call("GET", "/util/noc_info").delay, milliseconds(0)) << "only publishes cost";
  // An empty control body changes nothing and returns the settings in force.
  EXPECT_EQ(json(control("{}")).at("publish_bytes_per_s"), 1000);
  EXPECT_EQ(control(R"({"publish_bytes_per_s":-1})").status, 400u);
  EXPECT_EQ(json(control(R"({"reset":true})")).at("publish_bytes_per_s"), 0);
}

// The device request and the lookup by owner must agree on one device id.
TEST_F(ServiceTest, DeviceAndOwnerResolution) {
  auto r = call("GET", "/util/device");
  ASSERT_EQ(r.status, 200u);
  auto device = stack::decode_device(Bytes(r.body.begin(), r.body.end()));
  ASSERT_TRUE(device) << device.error().to_string();
  EXPECT_EQ(device->desc.owner, kOwner);
  // Computed again from the decoded bytes, so the header is checked against the content and not
  // against another copy of the id.
  const auto device_id = device->object_id().value();
  EXPECT_EQ(header(r, "cyfs-object-id"), device_id.to_base58());

  // The id asked for is the owner's, and the answer lists the single device that belongs to it.
  r = call("GET", "/util/resolve_ood", {{"cyfs-object-id", kOwner.to_base58()}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto list = json(r).at("device_list").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].as_string(), device_id.to_base58());
  r = call("GET", "/util/resolve_ood", {{"cyfs-object-id", id_of(0x77).to_base58()}});
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(code(r), "4");
}

// Switches each kind of fault on and off in turn. Rules left active would affect the later steps,
// so used-up rules and resets separate them, and the request count at the end covers the whole
// test.
TEST_F(ServiceTest, FaultControls) {
  // Offline: only the device request fails, with the code a client's online wait retries on.
  ASSERT_EQ(control(R"({"online":false})").status, 200u);
  auto r = call("GET", "/util/device");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(code(r), "35");
  EXPECT_EQ(json(r).at("msg").as_string(), "stack not online");
  EXPECT_EQ(call("GET", "/util/noc_info").status, 200u);
  ASSERT_EQ(control(R"({"online":true})").status, 200u);
  EXPECT_EQ(call("GET", "/util/device").status, 200u);

  // A fail rule applies the given number of times, to matching requests only.
  r = control(R"({"fail":{"path_prefix":"/util/noc_info","code":11,"msg":"boom","times":2}})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // With "times" 2 the first two calls fail and the third, after the loop, passes.
  for (int i = 0; i < 2; ++i) {
    r = call("GET", "/util/noc_info");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(code(r), "11");
    EXPECT_EQ(json(r).at("msg").as_string(), "boom");
  }
  EXPECT_EQ(call("GET", "/util/noc_info").status, 200u);

  // "skip" lets the first matching requests through.
  r = control(R"({"fail":{"path_prefix":"/util/noc_info","code":11,"skip":2}})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // The rule gives no "times" and then applies once: calls one and two are skipped, the third
  // fails and the fourth passes.
  EXPECT_EQ(call("GET", "/util/noc_info").status, 200u);
  EXPECT_EQ(call("GET", "/util/noc_info").status, 200u);
  EXPECT_EQ(call("GET", "/util/noc_info").status, 500u);
  EXPECT_EQ(call("GET", "/util/noc_info").status, 200u);

  // "body_contains" narrows a rule to requests whose body holds the text.
  r = control(R"({"fail":{"path_prefix":"/trans/file","body_contains":"/bad/","code":11,)"
              R"("times":-1}})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // The reply shows the rules in force. The new one is at index 0, so the used-up rules before it
  // no longer stand ahead of it.
  EXPECT_EQ(json(r).at("fail").as_array().at(0).at("body_contains").as_string(), "/bad/");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(code(call("POST", "/trans/file", {}, R"({"local_path":"/m/bad/x"})")), "11") << i;
  }
  // This publish fails as well, since code() expects an error status, but with the service's own
  // code and not the injected 11.
  EXPECT_NE(code(call("POST", "/trans/file", {}, R"({"local_path":"/m/good/x"})")), "11");
  EXPECT_EQ(call("GET", "/util/noc_info").status, 200u);
  ASSERT_EQ(control(R"({"reset":true})").status, 200u);

  ASSERT_EQ(control(R"({"drop":{"path_prefix":"/util/","times":-1},"delay_ms":30})").status, 200u);
  EXPECT_TRUE(call("GET", "/util/device").drop);
  EXPECT_TRUE(call("GET", "/util/noc_info").drop) << "times -1 applies always";
  // /non/ lies outside the dropped prefix, so it shows the delay. The request names no action, so
  // even an error reply is delayed.
  EXPECT_EQ(call("GET", "/non/").delay, std::chrono::milliseconds(30));
  EXPECT_EQ(call("GET", "/sim/stats").delay, std::chrono::milliseconds(0))
      << "control requests are never delayed";

  // A bad body changes nothing.
  r = control(R"({"reset":true,"bogus":1})");
  // The unknown key "bogus" makes the whole body invalid, so the valid reset beside it is not
  // carried out and the next call is still dropped.
  EXPECT_EQ(r.status, 400u);
  EXPECT_TRUE(call("GET", "/util/device").drop);
  r = control(R"({"fail":{"path_prefix":"/x"}})");
  EXPECT_EQ(code(r), "2") << "a fail rule needs a code";

  ASSERT_EQ(control(R"({"reset":true})").status, 200u);
  EXPECT_FALSE(call("GET", "/util/device").drop);
  EXPECT_EQ(call("GET", "/non/").delay, std::chrono::milliseconds(0));

  const auto stats = json(call("GET", "/sim/stats"));
  // By section: 3 calls around the online switch, 3 for "times", 4 for "skip", 4 for
  // "body_contains", 3 under the drop rule, 1 after the bad body and 2 after the reset. Failed and
  // dropped requests count, and a reset does not clear the counter. A call added above changes
  // this number.
  EXPECT_EQ(stats.at("requests").to_number<std::uint64_t>(), 20u)
      << "every request except the /sim/ ones";
}

}  // namespace
}  // namespace stack_sim

namespace stack_sim {
namespace {

// What another client of the stack could do behind a node's back: an element goes from every
// application's tree, committed; a request that names nothing valid changes nothing.
TEST_F(ServiceTest, RemoveBehindClients) {
  // Gives two applications the same two paths, so that one removal has to reach both trees while
  // /vood/y shows that the neighbours stay.
  for (const ObjId& dec : {kApp, id_of(0xB2)}) {
    const auto sid = rs_.create_env(dec, EnvType::Path).value();
    ASSERT_TRUE(rs_.set_with_path(dec, sid, "/vood/x", id_of(1), std::nullopt, true));
    ASSERT_TRUE(rs_.set_with_path(dec, sid, "/vood/y", id_of(2), std::nullopt, true));
    ASSERT_TRUE(rs_.commit(dec, sid));
  }
  // Read after the setup commits, so the checks below depend only on what the removals add.
  const std::uint64_t revision = store_->revision();
  // Reads through a new environment to see the committed state, and aborts it so that none is left
  // open for the count at the end.
  const auto entry = [&](const ObjId& dec, const std::string& path) {
    const auto sid = rs_.create_env(dec, EnvType::Path).value();
    auto value = rs_.get_by_path(dec, sid, path).value();
    EXPECT_TRUE(rs_.abort(dec, sid));
    return value;
  };

  // In turn: nothing named, a misspelt key, a path with "..", a path that is no string, and an
  // object id that does not parse.
  for (const char* bad : {R"({})", R"({"paths": "/vood/x"})", R"({"path": "/vood/../x"})",
                          R"({"path": 7})", R"({"object": "nope"})"}) {
    const Reply r = call("POST", "/sim/remove", {}, bad);
    EXPECT_EQ(r.status, 400u) << bad << ": " << r.body;
  }
  EXPECT_EQ(store_->revision(), revision);

  Reply r = call("POST", "/sim/remove", {}, R"({"path": "/vood/x"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json(r).at("removed").to_number<std::uint64_t>(), 2u);
  // Each application's tree is committed on its own, so one request adds two revisions.
  EXPECT_EQ(store_->revision(), revision + 2);
  for (const ObjId& dec : {kApp, id_of(0xB2)}) {
    EXPECT_EQ(entry(dec, "/vood/x"), std::nullopt);
    EXPECT_EQ(entry(dec, "/vood/y"), id_of(2));
  }
  // Nothing left to remove: nothing changes.
  r = call("POST", "/sim/remove", {}, R"({"path": "/vood/x"})");
  EXPECT_EQ(json(r).at("removed").to_number<std::uint64_t>(), 0u);
  EXPECT_EQ(store_->revision(), revision + 2);
  // The removals must also close any environment they open themselves.
  EXPECT_EQ(json(call("GET", "/sim/stats")).at("open_envs").to_number<std::uint64_t>(), 0u);
}

}  // namespace
}  // namespace stack_sim
