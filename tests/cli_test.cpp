// End-to-end tests of pin-node's command line and of its output streams: the real binary, run
// in a temporary working directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pin_node/version.h"
#include "tests/node_process.h"

namespace {

using namespace std::chrono_literals;
using node_test::NodeProcess;
using test_support::free_port;

// The order of the keys matters: the --check-config test compares this text with the node's
// printed output. `omit` leaves out one key by its name, which gives a file that lacks a required
// field.
std::string config_text(std::uint16_t port, const std::string& omit = "") {
  // Values are TOML text already, so strings bring their own quotes while false and 15 stand bare.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"device_id", "\"1234\""},
      {"owner_id", "\"1234\""},
      {"bind_address", "\"127.0.0.1:" + std::to_string(port) + "\""},
      {"prox_endpoint", "\"127.0.0.1:9090\""},
      {"mount_point", "\"/tmp/ppp\""},
      {"support_cyfs", "false"},
      {"people_id", "\"5r4MYfFdhhaTtqDuFv8DFUq6eCB6f6wsKi8ML4PHfyGj\""},
      {"server_tls", "true"},
      {"timeout", "15"},
  };
  std::string text;
  for (const auto& [k, v] : keys)
    if (k != omit) text += k + " = " + v + "\n";
  return text;
}

// `code` is -1 when the process did not exit in time.
struct Outcome {
  int code;
  std::string out, err;
};

// For command lines that end by themselves. A timeout fails the expectation but lets the test go
// on with code -1, which matches none of the statuses expected below. The output is copied, so a
// later run on the same NodeProcess leaves an earlier Outcome as it was.
Outcome run(NodeProcess& r, const std::vector<std::string>& args) {
  r.start(args);
  auto code = r.wait_exit();
  EXPECT_TRUE(code.has_value()) << "pin-node did not exit";
  return {code.value_or(-1), r.out(), r.err()};
}

TEST(PinNodeCli, VersionAndHelp) {
  NodeProcess r;
  Outcome v = run(r, {"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, std::string("pin-node ") + pin_node::kVersion + "\n");
  EXPECT_EQ(v.err, "");
  Outcome h = run(r, {"--help"});
  EXPECT_EQ(h.code, 0);
  EXPECT_TRUE(h.out.starts_with("Usage: pin-node ")) << h.out;
  EXPECT_EQ(h.err, "");
}

TEST(PinNodeCli, UnknownFlagPrintsUsageToStandardErrorWithStatus2) {
  NodeProcess r;
  // With a complete config in place, status 2 can only come from the flag and not from a missing
  // file.
  r.write("config.toml", config_text(free_port()));
  Outcome o = run(r, {"--frobnicate"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("pin-node: unknown option --frobnicate\n\nUsage: pin-node "))
      << o.err;
}

TEST(PinNodeCli, CheckConfigOnAGoodAndABadFile) {
  NodeProcess r;
  const std::uint16_t port = free_port();
  r.write("config.toml", config_text(port));
  r.write("conf/other.toml", config_text(port, "timeout"));
  // Without --config the node takes config.toml from its working directory.
  Outcome good = run(r, {"--check-config"});
  EXPECT_EQ(good.code, 0) << good.err;
  // The file lists every key in the printed order; the [node] settings follow at their defaults.
  EXPECT_EQ(good.out,
            config_text(port) +
                "\n[node]\nstate_dir = \"pin-node-state\"\nmax_queued = 1000000\n"
                "retention = \"7d\"\nmax_finished = 100000\nsync = \"full\"\n"
                "pin_workers = 1\nwalk_in_flight = 16\nstack_request_timeout = \"1m\"\n"
                "stack_publish_timeout = \"0s\"\nallowed_roots = []\ntokens_file = \"\"\n"
                "protect_probes = false\nreport_tls = false\nreport_ca_file = \"\"\n"
                "report_cert_file = \"\"\nreport_key_file = \"\"\n"
                "report_server_name = \"\"\nrecheck_interval = \"1d\"\nrecheck_rate = 10\n");
  EXPECT_EQ(good.err, "");
  // What start-up would refuse is wrong here too: every bad [node] value, the listen address,
  // the reporting endpoint.
  std::string wrong =
      config_text(port) + "[node]\nretention = \"soon\"\npin_workers = 0\nwalk_in_flght = 2\n";
  wrong.replace(wrong.find("127.0.0.1:" + std::to_string(port)), 0, "https://");
  wrong.replace(wrong.find("127.0.0.1:9090"), 0, "bad host ");
  // The loop below looks for a message about each of the five faults in this file, so the check
  // has to go on after the first one it finds.
  r.write("conf/wrong.toml", wrong);
  Outcome refused = run(r, {"--config", "conf/wrong.toml", "--check-config"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  for (const std::string& part : std::vector<std::string>{
           "error: conf/wrong.toml: invalid value for `node.retention`",
           "error: conf/wrong.toml: invalid value for `node.pin_workers`",
           "error: conf/wrong.toml: unknown key `node.walk_in_flght`",
           "error: bind_address \"https://127.0.0.1:" + std::to_string(port) + "\" cannot be used",
           "error: prox_endpoint \"bad host 127.0.0.1:9090\" does not form a valid URI"})
    EXPECT_NE(refused.err.find(part), std::string::npos) << refused.err;
  // The files the [node] table names are read as start-up reads them.
  r.write("conf/tokens.toml", "[[token]]\nname = \"a\"\n");
  r.write("conf/secured.toml", config_text(port) +
                                   "[node]\ntokens_file = \"conf/tokens.toml\"\nreport_tls = true\n"
                                   "report_ca_file = \"conf/missing-ca.pem\"\n");
  Outcome secured = run(r, {"--config", "conf/secured.toml", "--check-config"});
  EXPECT_EQ(secured.code, 1);
  // The whole text is compared, so the order of the two messages counts and no third may appear.
  // The token entry has a name but no scopes, and the CA file is never written. Both paths are
  // taken from the working directory, not from the config's own folder conf/.
  EXPECT_EQ(secured.err,
            "error: conf/secured.toml: tokens file \"conf/tokens.toml\": line 1: token \"a\": "
            "`scopes` is missing\n"
            "error: conf/secured.toml: `node.report_ca_file` \"conf/missing-ca.pem\" cannot be "
            "read: No such file or directory\n");
  // A relative --config path is read from the working directory.
  Outcome bad = run(r, {"--config", "conf/other.toml", "--check-config"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("error: conf/other.toml: missing field `timeout`"), std::string::npos)
      << bad.err;
  // This also covers the --config=value spelling. A good config.toml lies in the working
  // directory, so the error shows that a missing named file is not replaced by the default one.
  Outcome absent = run(r, {"--check-config", "--config=nowhere.toml"});
  EXPECT_EQ(absent.code, 1);
  EXPECT_EQ(absent.err, "error: cannot find config file nowhere.toml\n");
}

// An HTTP/1.1 GET on a new connection; the status line of the reply, or "" when none came.
std::string get_status_line(std::uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each recv to 10 seconds. When the time is up recv returns -1, the loop ends and
  // whatever arrived so far is used.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  // A refused connection leaves the reply empty, which wait_listening takes as "not listening
  // yet".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // "Connection: close" makes the server end the connection after its reply, so that recv
    // returns 0. On a connection kept open the loop would sit until the receive timeout.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the test process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // Without a line end find gives npos, and substr then returns all that came.
  return reply.substr(0, reply.find("\r\n"));
}

// Waits until the node answers on `port`.
bool wait_listening(NodeProcess& r, std::uint16_t port) {
  // The deadline is looked at only between attempts, so one that blocks in recv can carry the wait
  // past 30 seconds. The loop also stops as soon as the node has ended.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && r.running()) {
    // Any reply counts, whatever its status; the callers check for 200 themselves.
    if (!get_status_line(port, "/ping").empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(PinNodeCli, RunsFromTheFileNamedByConfig) {
  NodeProcess r;
  const std::uint16_t port = free_port();
  // The test writes no config.toml, so an answer on this port shows that the named file was read.
  r.write("etc/node.toml", config_text(port));
  r.start({"--config", "etc/node.toml"});
  ASSERT_TRUE(wait_listening(r, port)) << r.out() << r.err();
  EXPECT_EQ(get_status_line(port, "/ping"), "HTTP/1.1 200 OK");
}

// Standard output and error whose reader went away (a log shipper that ended): every write
// fails with EPIPE. The node keeps serving instead of dying of SIGPIPE.
TEST(PinNodeCli, KeepsServingWhenNobodyReadsItsOutput) {
  NodeProcess r;
  const std::uint16_t port = free_port();
  r.write("config.toml", config_text(port));
  int out[2], err[2];
  // The read ends are closed before the node starts, so its very first write already fails.
  // O_CLOEXEC keeps the original descriptors from surviving exec in the child; the copies dup2
  // makes as its descriptors 1 and 2 do not carry the flag.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ::close(out[0]);
  ::close(err[0]);
  // Every request writes a log line at this level.
  test_support::Launch launch;
  launch.out_fd = out[1];
  launch.err_fd = err[1];
  launch.env = {"PIN_LOG=trace", "PIN_LOG_FORMAT=json"};
  // The test's write ends must stay open until here, because the child takes its copies of them
  // during the start.
  r.start({}, launch);
  ::close(out[1]);
  ::close(err[1]);
  // The message cannot quote the node's output, since that went to the pipes nobody reads.
  ASSERT_TRUE(wait_listening(r, port)) << "the node ended or never listened";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get_status_line(port, "/ping"), "HTTP/1.1 200 OK");
  // A node could answer the last request and still die on a log write after it, so the process
  // itself is checked too.
  EXPECT_TRUE(r.running());
}

}  // namespace
