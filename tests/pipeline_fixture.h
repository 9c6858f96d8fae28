// The end-to-end fixture of the pin pipeline: pin-node, stack-sim (the stand-in object stack)
// and report-sink (the stand-in reporting service), each a process of its own on free loopback
// ports, in a temporary folder. Shared by the end-to-end test files.
#pragma once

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
#include "test_support/child_process.h"
#include "test_support/files.h"

namespace pipeline {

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

using test_support::free_port;
using test_support::read_file;
using test_support::write_file;

inline fs::path make_temp_dir() {
  char tmpl[] = "/tmp/pin_pipeline_XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A child process of the pipeline, its standard output and error appended to <name>.out and
// <name>.err in its working directory `dir`; killed when it goes.
class Process {
 public:
  Process(std::string name, fs::path dir) : name_(std::move(name)), dir_(std::move(dir)) {}

  void start(const std::string& binary, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {}) {
    test_support::Launch launch;
    launch.dir = dir_;
    launch.out = out_path();
    launch.err = err_path();
    launch.append = true;
    launch.env = env;
    process_.start(binary, args, launch);
  }
  void kill() { process_.kill(); }
  bool running() { return process_.running(); }
  // The exit status, or nothing when the process still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    return process_.wait_exit(limit);
  }
  pid_t pid() const { return process_.pid(); }
  std::string out() const { return read_file(out_path()); }
  std::string err() const { return read_file(err_path()); }
  std::string describe() const { return name_ + " stdout:\n" + out() + "\nstderr:\n" + err(); }

 private:
  fs::path out_path() const { return dir_ / (name_ + ".out"); }
  fs::path err_path() const { return dir_ / (name_ + ".err"); }

  std::string name_;
  fs::path dir_;
  test_support::ChildProcess process_;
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

  // report-sink's control file (see report-sink/README.md), for start_sink({"--control", ...}).
  fs::path sink_control() const { return root_ / "sink" / "control"; }

  // `args`: extra report-sink options (--status, --times, --control).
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
                   std::to_string(timeout) + "\n" + node_table_);
    std::vector<std::string> env{
        "PIN_LOG=info", "PIN_NODE_STACK_ENDPOINT=http://127.0.0.1:" + std::to_string(stack_port_),
        "PIN_NODE_STACK_RETRY_MS=300", "PIN_NODE_DESC_DIR=" + (root_ / "stack" / "desc").string()};
    env.insert(env.end(), node_env_.begin(), node_env_.end());
    if (node_command_.empty()) {
      node_.start(PIN_NODE_BINARY, {}, env);
    } else {
      std::vector<std::string> args(node_command_.begin() + 1, node_command_.end());
      args.push_back(PIN_NODE_BINARY);
      node_.start(node_command_.front(), args, env);
    }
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
  // As call(), but a node that is not there (killed, restarting) gives status 0.
  Response try_call(std::string_view method, std::string_view target) {
    tcp::socket s(ctx_);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), node_port_), ec);
    if (ec) return Response{};
    return Client(std::move(s)).request(request(method, target));
  }
  // The value of a response header field (the node writes names in lower case); empty if absent.
  static std::string header(const Response& r, std::string_view name) {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const auto at = r.head.find(key);
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    return r.head.substr(start, r.head.find("\r\n", start) - start);
  }
  // A GET whose 200 reply is JSON.
  json::value get_json(std::string_view target) {
    Response r = call("GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json::value();
  }
  void pin(const std::string& object, const std::string& id, const std::string& query = "") {
    Response r = call("POST", "/pin/" + object + "?id=" + id + query);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_NE(r.body.find("now add pin into async task queue"), std::string::npos) << r.body;
  }
  // An accepted pin's request id, from its Location; empty when the pin was not accepted.
  std::string pin_request(const std::string& object, const std::string& id) {
    Response r = try_call("POST", "/pin/" + object + "?id=" + id);
    if (r.status != 200) return {};
    const std::string location = header(r, "location");
    EXPECT_EQ(location.rfind("/pins/", 0), 0u) << r.head;
    return location.substr(std::min<std::size_t>(location.size(), 6));
  }
  // Ends the node at once (SIGKILL) and starts it again on the same folder.
  void restart_node() {
    node_.kill();
    start_node();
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
  void stack_control(const std::string& body) { sim_post("/sim/control", body); }
  // A POST of a JSON body to stack-sim's own routes (/sim/control, /sim/remove).
  void sim_post(std::string_view target, const std::string& body) {
    tcp::socket s(ctx_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), stack_port_));
    Client c(std::move(s));
    Response r = c.request("POST " + std::string(target) +
                           " HTTP/1.1\r\nHost: t\r\nContent-Type: "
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
  bool recorded(const std::string& file_id) { return record_of(file_id).has_value(); }
  // The info object the node's record of `file_id` names on the stack, if there is a record.
  std::optional<std::string> record_of(const std::string& file_id) {
    const auto people = stack::ObjId::from_base58(kPeopleId).value();
    stack::StackClient::Options options;
    options.endpoint = "http://127.0.0.1:" + std::to_string(stack_port_);
    auto client =
        stack::StackClient::open(ctx_.get_executor(),
                                 stack::derive_app_id(people, "nimbra-upload").value(), options)
            .value();
    auto entry = stack::test_util::run(ctx_, read_entry(client, "/vood/" + file_id));
    if (!entry) throw std::runtime_error("reading the record failed: " + entry.error().to_string());
    if (!entry->has_value()) return std::nullopt;
    return (*entry)->to_base58();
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
  std::string node_table_;             // appended to the node's config.toml: a [node] table
  std::vector<std::string> node_env_;  // further NAME=value settings of the node's environment
  // A command that starts the node (an absolute program, then its arguments; the node's binary
  // is added as the last one), for a node in conditions of its own; empty: the binary itself.
  std::vector<std::string> node_command_;
  Process stack_{"stack-sim", root_ / "stack"};
  Process sink_{"report-sink", root_ / "sink"};
  Process node_{"pin-node", root_ / "node"};
};

}  // namespace pipeline
