// End-to-end tests of the whole pin pipeline with the real binaries: pin-node talking to
// stack-sim (the stand-in object stack) and report-sink (the stand-in reporting service), each a
// process of its own on free loopback ports.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "engine/test_http_client.h"
#include "stack/client.h"
#include "stack/client_test_util.h"
#include "stack/standard_objects.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Client = engine::testing::Client<tcp::socket>;
using engine::testing::Response;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPeopleId = "5r4MYfFdhhaTtqDuFv8DFUq6eCB6f6wsKi8ML4PHfyGj";
constexpr const char* kPubkey = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

fs::path make_temp_dir() {
  char tmpl[] = "/tmp/pin_pipeline_XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::uint16_t free_port() {
  asio::io_context ctx;
  tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A child process with its standard output and error in files; killed when it goes.
class Process {
 public:
  Process(std::string name, fs::path dir) : name_(std::move(name)), dir_(std::move(dir)) {}
  ~Process() { kill(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void start(const std::string& binary, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {}) {
    fs::create_directories(dir_);
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    const int out = ::open(out_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int err = ::open(err_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool running() {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // The exit status, or nothing when the process still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    std::optional<int> code;
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          pid_ = -1;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit);
    return code;
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_path()); }
  std::string err() const { return read_file(err_path()); }
  std::string describe() const { return name_ + " stdout:\n" + out() + "\nstderr:\n" + err(); }

 private:
  fs::path out_path() const { return dir_ / (name_ + ".out"); }
  fs::path err_path() const { return dir_ / (name_ + ".err"); }

  std::string name_;
  fs::path dir_;
  pid_t pid_ = -1;
};

// One report as report-sink recorded it.
struct Report {
  std::string id, pubkey, file_id, owner_id, device_id;
  std::set<std::string> leaf_paths;
};

// The three processes of a pipeline in a temporary folder:
//   mount/       the node's mount point        stack/   stack-sim's data and device files
//   node/        the node's working directory  sink/    report-sink's output and control file
class Pipeline : public ::testing::Test {
 protected:
  Pipeline() : root_(make_temp_dir()), stack_port_(free_port()), node_port_(free_port()) {}
  ~Pipeline() override {
    node_.kill();
    stack_.kill();
    sink_.kill();
    // Under the sanitizers a fault in a child shows only in its standard error.
    for (const Process* p : {&node_, &stack_, &sink_}) {
      const std::string err = p->err();
      EXPECT_EQ(err.find("ERROR: AddressSanitizer"), std::string::npos) << p->describe();
      EXPECT_EQ(err.find("runtime error:"), std::string::npos) << p->describe();
    }
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(root_, ec);
  }

  fs::path mount() const { return root_ / "mount"; }

  void start_stack() {
    fs::remove(root_ / "stack" / "port");
    stack_.start(STACK_SIM_BINARY, {"--listen", "127.0.0.1:" + std::to_string(stack_port_),
                                    "--data", (root_ / "stack" / "data").string(), "--desc-dir",
                                    (root_ / "stack" / "desc").string(), "--port-file",
                                    (root_ / "stack" / "port").string(), "--threads", "2"});
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "stack" / "port"); }, 20s))
        << stack_.describe();
  }

  // `args`: extra report-sink options (--status, --times).
  void start_sink(const std::vector<std::string>& args = {}) {
    std::vector<std::string> all{"--listen", "127.0.0.1:0", "--out",
                                 (root_ / "sink" / "reports.jsonl").string()};
    all.insert(all.end(), args.begin(), args.end());
    sink_.start(REPORT_SINK_BINARY, all);
    const std::string prefix = "report-sink listening on ";
    ASSERT_TRUE(eventually([&] { return sink_.out().find(prefix) != std::string::npos; }, 20s))
        << sink_.describe();
    const std::string out = sink_.out();
    const auto start = out.find(prefix) + prefix.size();
    sink_address_ = out.substr(start, out.find('\n', start) - start);
  }

  // Writes the node's configuration and starts it; `timeout`: its online wait in seconds.
  void launch_node(int timeout = 15) {
    write_file(root_ / "node" / "config.toml",
               "device_id = \"1234\"\n"
               "owner_id = \"1234\"\n"
               "bind_address = \"127.0.0.1:" +
                   std::to_string(node_port_) +
                   "\"\n"
                   "prox_endpoint = \"" +
                   sink_address_ +
                   "\"\n"
                   "mount_point = \"" +
                   mount().string() +
                   "\"\n"
                   "support_cyfs = true\n"
                   "people_id = \"" +
                   kPeopleId +
                   "\"\n"
                   "server_tls = true\n"
                   "timeout = " +
                   std::to_string(timeout) + "\n");
    node_.start(
        PIN_NODE_BINARY, {},
        {"PIN_LOG=info", "PIN_NODE_STACK_ENDPOINT=http://127.0.0.1:" + std::to_string(stack_port_),
         "PIN_NODE_STACK_RETRY_MS=300",
         "PIN_NODE_DESC_DIR=" + (root_ / "stack" / "desc").string()});
  }

  void start_node(int timeout = 15) {
    launch_node(timeout);
    ASSERT_TRUE(eventually(
        [&] {
          tcp::socket s(ctx_);
          boost::system::error_code ec;
          s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), node_port_), ec);
          return !ec || !node_.running();
        },
        20s));
    ASSERT_TRUE(node_.running()) << node_.describe();
  }

  void start_all(const std::vector<std::string>& sink_args = {}) {
    start_stack();
    start_sink(sink_args);
    start_node();
  }

  Client client() {
    tcp::socket s(ctx_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), node_port_));
    return Client(std::move(s));
  }
  static std::string request(std::string_view method, std::string_view target) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  }
  Response call(std::string_view method, std::string_view target) {
    return client().request(request(method, target));
  }
  void pin(const std::string& object, const std::string& id, const std::string& query = "") {
    Response r = call("POST", "/pin/" + object + "?id=" + id + query);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_NE(r.body.find("now add pin into async task queue"), std::string::npos) << r.body;
  }

  std::vector<Report> reports() const {
    std::vector<Report> out;
    std::istringstream lines(read_file(root_ / "sink" / "reports.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      const json::object o = json::parse(line).as_object();
      Report r{
          std::string(o.at("id").as_string()),        std::string(o.at("pubkey").as_string()),
          std::string(o.at("file_id").as_string()),   std::string(o.at("owner_id").as_string()),
          std::string(o.at("device_id").as_string()), {}};
      for (const auto& leaf : o.at("leafs").as_array())
        r.leaf_paths.insert(std::string(leaf.as_object().at("path").as_string()));
      out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<std::string> report_ids() const {
    std::vector<std::string> ids;
    for (const auto& r : reports()) ids.push_back(r.id);
    return ids;
  }
  bool wait_reports(std::size_t n, std::chrono::milliseconds limit = 20s) const {
    return eventually([&] { return reports().size() >= n; }, limit);
  }

  // The stack's fault controls.
  void stack_control(const std::string& body) {
    tcp::socket s(ctx_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), stack_port_));
    Client c(std::move(s));
    Response r = c.request(
        "POST /sim/control HTTP/1.1\r\nHost: t\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  boost::json::object sim_stats() {
    tcp::socket s(ctx_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), stack_port_));
    // Read to the end: the test client knows only the node's spelling of Content-Length.
    asio::write(s, asio::buffer(std::string(
                       "GET /sim/stats HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")));
    std::string reply;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(reply), ec);
    return json::parse(reply.substr(reply.find("\r\n\r\n") + 4)).as_object();
  }
  // Operation environments open on the stack (neither committed nor aborted).
  std::uint64_t open_envs() { return sim_stats().at("open_envs").to_number<std::uint64_t>(); }

  // Whether the stack's root state holds the node's record of `file_id`, read as the node's
  // application in an environment of its own that is aborted again.
  bool recorded(const std::string& file_id) {
    const auto people = stack::ObjId::from_base58(kPeopleId).value();
    stack::StackClient::Options options;
    options.endpoint = "http://127.0.0.1:" + std::to_string(stack_port_);
    auto client =
        stack::StackClient::open(ctx_.get_executor(),
                                 stack::derive_app_id(people, "nimbra-upload").value(), options)
            .value();
    auto entry = stack::test_util::run(ctx_, read_entry(client, "/vood/" + file_id));
    if (!entry) throw std::runtime_error("reading the record failed: " + entry.error().to_string());
    return entry->has_value();
  }
  static stack::Task<std::optional<stack::ObjId>> read_entry(
      std::shared_ptr<stack::StackClient> client, std::string path) {
    CO_TRY_ASSIGN(auto env, co_await client->root_state().create_path_op_env());
    CO_TRY_ASSIGN(const auto entry, co_await env.get_by_path(std::move(path)));
    CO_TRY(co_await env.abort());
    co_return entry;
  }

  asio::io_context ctx_;
  fs::path root_;
  std::uint16_t stack_port_ = 0;
  std::uint16_t node_port_ = 0;
  std::string sink_address_;
  Process stack_{"stack-sim", root_ / "stack"};
  Process sink_{"report-sink", root_ / "sink"};
  Process node_{"pin-node", root_ / "node"};
};

TEST_F(Pipeline, PinOfADirectoryIsReportedAndCanBeDeleted) {
  write_file(mount() / "photos" / "a.jpg", "a");
  write_file(mount() / "photos" / "b.jpg", "bb");
  write_file(mount() / "photos" / "trip" / "c.jpg", "ccc");
  start_all();
  pin("photos", "p1", std::string("&pubkey=") + kPubkey);
  ASSERT_TRUE(wait_reports(1)) << node_.describe();

  // The node took its identity from the stack's device description.
  const std::string out = node_.out();
  const std::string loaded = "load anonymous device success! desc=";
  ASSERT_NE(out.find(loaded), std::string::npos) << out;
  const auto id_at = out.find(", id=") + 5;
  const std::string device_id = out.substr(id_at, out.find('\n', id_at) - id_at);

  const Report r = reports().front();
  EXPECT_EQ(r.id, "p1");
  EXPECT_EQ(r.pubkey, kPubkey);
  EXPECT_EQ(r.owner_id, kPeopleId);
  EXPECT_EQ(r.device_id, device_id);
  EXPECT_GE(r.file_id.size(), 40u);
  EXPECT_EQ(r.leaf_paths, (std::set<std::string>{"photos/a.jpg", "photos/b.jpg", "photos/trip",
                                                 "photos/trip/c.jpg"}));
  const std::string err = node_.err();
  EXPECT_NE(err.find("INFO  runtime::listener_handle] Execute pin cyfs task info:dir name: "
                     "photos,at "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(std::string("operation pin cyfs dir sucessful, res :\"") + kPubkey + "\""),
            std::string::npos);
  // The sink records the report before it answers.
  EXPECT_TRUE(eventually(
      [&] {
        return node_.err().find("INFO  runtime::prox_handle] update cyfs pin info successful") !=
               std::string::npos;
      },
      5s));

  const std::string never_pinned = "9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DrTZJPLYLT7gj4";
  for (const std::string& id : {r.file_id, never_pinned, std::string("abc")}) {
    Response del = call("DELETE", "/pin?file_id=" + id);
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, R"([{"cause":"","pub_key":")" + id + R"(","key":"","failed":false}])");
  }
  const std::string after = node_.err();
  EXPECT_NE(after.find("object serialize failed with file id\"abc\""), std::string::npos);
  // Both removals went through: neither id is logged as not found.
  EXPECT_EQ(after.find("not found object with file id"), std::string::npos) << after;
}

TEST_F(Pipeline, PingFollowsTheStack) {
  start_all();
  Response up = call("GET", "/ping");
  EXPECT_EQ(up.status, 200);
  const json::object state = json::parse(up.body).as_object();
  EXPECT_EQ(state.at("pong"), true);
  EXPECT_EQ(state.at("cyfs"), true);
  EXPECT_EQ(state.at("cause"), "");
  EXPECT_TRUE(state.at("ood_status").as_object().at("count").is_number());

  stack_control(R"({"fail":{"path_prefix":"/util/noc_info","code":11,"msg":"disk gone"}})");
  const json::object failed = json::parse(call("GET", "/ping").body).as_object();
  EXPECT_EQ(failed.at("pong"), false);
  EXPECT_EQ(failed.at("cyfs"), true);
  EXPECT_NE(std::string(failed.at("cause").as_string()).find("disk gone"), std::string::npos);

  // Stack gone: the probe gives it 2 s (the configured wait is 15 s), and other requests are
  // served meanwhile.
  stack_.kill();
  Client slow = client();
  const auto start = Clock::now();
  slow.send(request("GET", "/ping"));
  std::this_thread::sleep_for(200ms);
  const auto quick_start = Clock::now();
  Response quick = call("DELETE", "/pin");
  EXPECT_EQ(quick.body, "nothing todo");
  EXPECT_LT(Clock::now() - quick_start, 500ms);
  Response down = slow.read();
  const auto took = Clock::now() - start;
  const json::object gone = json::parse(down.body).as_object();
  EXPECT_EQ(gone.at("pong"), true);
  EXPECT_EQ(gone.at("cyfs"), false);
  EXPECT_EQ(gone.at("cause"), "cyfs not connected");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
}

TEST_F(Pipeline, PinWhileTheStackIsDownCompletesOnceItIsUp) {
  write_file(mount() / "late" / "x.txt", "x");
  start_sink();
  start_node(/*timeout=*/1);
  pin("late", "l1");
  // The worker keeps trying to open the stack; each failed open prints one line.
  ASSERT_TRUE(
      eventually([&] { return node_.out().find("connect error ") != std::string::npos; }, 10s))
      << node_.describe();
  EXPECT_TRUE(reports().empty());
  start_stack();
  ASSERT_TRUE(wait_reports(1)) << node_.describe();
  EXPECT_EQ(reports().front().id, "l1");
  EXPECT_EQ(reports().front().leaf_paths, std::set<std::string>{"late/x.txt"});
}

TEST_F(Pipeline, RefusedReportsAreRetriedUntilAccepted) {
  write_file(mount() / "doc.txt", "text");
  start_all({"--status", "busy", "--times", "3"});
  pin("doc.txt", "r1");
  ASSERT_TRUE(wait_reports(4)) << node_.describe() << sink_.describe();
  // Every call is recorded: three refused, then the accepted one, all of the same report.
  EXPECT_EQ(report_ids(), (std::vector<std::string>(4, "r1")));
  EXPECT_TRUE(reports().back().leaf_paths.empty());  // a plain file has no leaves
  ASSERT_TRUE(eventually(
      [&] { return node_.err().find("update cyfs pin info successful") != std::string::npos; },
      5s));
  EXPECT_EQ(node_.err().find("update cyfs pin info failed"), std::string::npos);
}

TEST_F(Pipeline, MissingPathIsDroppedAndPinsFinishInOrder) {
  write_file(mount() / "one" / "1.txt", "1");
  write_file(mount() / "two.txt", "2");
  start_all();
  pin("does/not/exist", "gone");
  pin("one", "first");
  pin("two.txt", "second");
  ASSERT_TRUE(wait_reports(2)) << node_.describe();
  std::this_thread::sleep_for(300ms);  // nothing else arrives
  EXPECT_EQ(report_ids(), (std::vector<std::string>{"first", "second"}));
  const std::string err = node_.err();
  EXPECT_EQ(err.find("error when operation dir"), std::string::npos) << err;
  EXPECT_EQ(err.find("dir name: does/not/exist"), std::string::npos) << err;
}

TEST_F(Pipeline, ReportingEndpointThatIsNoUriStopsStartUp) {
  sink_address_ = "bad host:9090";
  launch_node();
  EXPECT_EQ(node_.wait_exit(20s), 1) << node_.describe();
  // Stopped before the server came up: no listen address line.
  EXPECT_EQ(node_.out().find("127.0.0.1:" + std::to_string(node_port_)), std::string::npos);
  EXPECT_NE(node_.out().find("error: prox_endpoint \"bad host:9090\" does not form a valid URI"),
            std::string::npos)
      << node_.out();
}

// Every operation environment the node opens on the stack is committed or aborted: status
// probes (each opens the stack and loads the settings), a pin of a tree with folders (one
// environment per folder walked), a pin of it again (the record exists: nothing is written), a
// delete of the recorded id and one of an id with nothing recorded.
TEST_F(Pipeline, NoOperationEnvironmentIsLeftOpen) {
  write_file(mount() / "tree" / "a.txt", "a");
  write_file(mount() / "tree" / "one" / "b.txt", "b");
  write_file(mount() / "tree" / "one" / "two" / "c.txt", "c");
  write_file(mount() / "tree" / "three" / "d.txt", "d");
  start_all();
  Client probe = client();
  for (int i = 0; i < 200; ++i) {
    Response r = probe.request(request("GET", "/ping"));
    ASSERT_EQ(r.status, 200);
    const json::object state = json::parse(r.body).as_object();
    ASSERT_EQ(state.at("cyfs"), true) << r.body;
    ASSERT_EQ(state.at("pong"), true) << r.body;
  }
  pin("tree", "t1");
  ASSERT_TRUE(wait_reports(1)) << node_.describe();
  pin("tree", "t2");
  ASSERT_TRUE(wait_reports(2)) << node_.describe();
  const std::string file_id = reports().front().file_id;
  EXPECT_EQ(reports().back().file_id, file_id);
  EXPECT_EQ(reports().front().leaf_paths.size(), 7u);

  const std::string never_pinned = "9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DrTZJPLYLT7gj4";
  for (const std::string& id : {file_id, never_pinned}) {
    Response del = call("DELETE", "/pin?file_id=" + id);
    EXPECT_EQ(del.body, R"([{"cause":"","pub_key":")" + id + R"(","key":"","failed":false}])");
  }
  EXPECT_FALSE(recorded(file_id));
  // The aborts of dropped environments go out in the background.
  std::uint64_t left = 0;
  EXPECT_TRUE(eventually([&] { return (left = open_envs()) == 0; }, 10s)) << left << " open";
}

// A delete answers done only when the record is gone from the stack, and failed whenever the
// stack fails a step that the record depends on.
TEST_F(Pipeline, ADeleteAnswersDoneOnlyOnceTheRecordIsGone) {
  write_file(mount() / "doc.txt", "text");
  start_all();
  pin("doc.txt", "d1");
  ASSERT_TRUE(wait_reports(1)) << node_.describe();
  const std::string id = reports().front().file_id;
  ASSERT_TRUE(recorded(id));
  const auto del = [&] { return call("DELETE", "/pin?file_id=" + id).body; };
  const std::string done = R"([{"cause":"","pub_key":")" + id + R"(","key":"","failed":false}])";
  const auto failed = [&](const std::string& msg) {
    return R"([{"cause":"unkown error )" + msg + R"(","pub_key":")" + id +
           R"(","key":"","failed":true}])";
  };

  // The look-up of the record fails (a session the stack no longer knows answers NotFound): that
  // is no "nothing recorded". The first look-up of a delete is the settings' one, at the open.
  stack_control(R"({"reset":true,"fail":{"path_prefix":"/root-state/op-env/map","method":"GET",)"
                R"("code":4,"msg":"session unknown","skip":1}})");
  EXPECT_EQ(del(), failed("session unknown"));
  EXPECT_TRUE(recorded(id));

  // The commit fails: the record stays whole, and the next delete removes it.
  stack_control(
      R"({"reset":true,"fail":{"path_prefix":"/root-state/op-env/transaction","method":"POST",)"
      R"("code":11,"msg":"disk full"}})");
  EXPECT_EQ(del(), failed("disk full"));
  EXPECT_TRUE(recorded(id));
  EXPECT_EQ(del(), done);
  EXPECT_FALSE(recorded(id));

  // Once the removal is committed, a failed delete of the info object only leaves that object
  // behind: the record is gone, and the delete is done.
  pin("doc.txt", "d2");
  ASSERT_TRUE(wait_reports(2)) << node_.describe();
  ASSERT_TRUE(recorded(id));
  stack_control(R"({"reset":true,"fail":{"path_prefix":"/non/","method":"DELETE","code":11,)"
                R"("msg":"disk gone"}})");
  EXPECT_EQ(del(), done);
  EXPECT_FALSE(recorded(id));
  EXPECT_EQ(del(), done);
}

}  // namespace
