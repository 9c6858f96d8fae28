// End-to-end tests of the command-line client (`pin-node pin|status|ls`): the real binary against
// a real node, stack-sim and report-sink; a terminal of its own (a pseudo-terminal) for the live
// line; a small server of the test's own for what this node does not answer (401, 403).
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "test_support/child_process.h"
#include "tests/node_process.h"
#include "tests/pipeline_fixture.h"

namespace pipeline {
namespace {

// One run of the client: its exit status and output.
struct Ran {
  int code = -1;
  int signal = 0;  // the signal that ended it, on a terminal
  std::string out, err;
};

std::ostream& operator<<(std::ostream& os, const Ran& r) {
  return os << "exit " << r.code << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
}

// Runs `pin-node <args>` in `dir` with its output in files (so neither is a terminal).
Ran run_client(const fs::path& dir, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}) {
  test_support::ChildProcess process;
  test_support::Launch launch;
  launch.dir = dir;
  launch.out = dir / "client.out";
  launch.err = dir / "client.err";
  launch.env = env;
  launch.unset_env = {"PIN_NODE_TOKEN", "PIN_LOG"};
  launch.argv0 = "pin-node";
  process.start(PIN_NODE_BINARY, args, launch);
  Ran run;
  run.code = process.wait_exit(60s).value_or(-1);
  run.out = read_file(dir / "client.out");
  run.err = read_file(dir / "client.err");
  return run;
}

// What a terminal shows after `bytes`: the rows of a screen on which carriage return, line feed,
// backspace and "erase line" (ESC [ 2K, ESC [ K) act as on a real one. A line that is redrawn
// stays one row; a line that scrolled would leave a row behind.
std::vector<std::string> screen(std::string_view bytes) {
  std::vector<std::string> rows(1);
  std::size_t row = 0, col = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      if (++row == rows.size()) rows.emplace_back();
    } else if (c == '\b') {
      if (col > 0) --col;
    } else if (c == '\x1b' && bytes.substr(i, 4) == "\x1b[2K") {
      rows[row].clear();
      i += 3;
    } else if (c == '\x1b' && bytes.substr(i, 3) == "\x1b[K") {
      rows[row].resize(std::min(rows[row].size(), col));
      i += 2;
    } else {
      std::string& line = rows[row];
      if (line.size() < col) line.resize(col, ' ');
      if (col < line.size()) {
        line[col] = c;
      } else {
        line += c;
      }
      ++col;
    }
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// Runs `pin-node <args>` on a pseudo-terminal of `columns` columns (standard output and error
// both on it, as in an interactive shell): everything it wrote, and its exit status.
// With `interrupt_after`: once that text was written, the terminal's interrupt character (Ctrl-C)
// is typed.
Ran run_on_terminal(const fs::path& dir, const std::vector<std::string>& args, int columns,
                    std::string_view interrupt_after = {}) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  int master = -1;
  std::vector<std::string> argv_text{"pin-node"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  fs::create_directories(dir);
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::setenv("TERM", "xterm", 1);
    ::unsetenv("PIN_NODE_TOKEN");
    ::execv(PIN_NODE_BINARY, argv.data());
    ::_exit(127);
  }
  Ran run;
  if (pid < 0) return run;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child's side closed
    run.out.append(buf, static_cast<std::size_t>(n));
    if (!interrupt_after.empty() && run.out.find(interrupt_after) != std::string::npos) {
      const char ctrl_c = '\x03';
      if (::write(master, &ctrl_c, 1) == 1) interrupt_after = {};
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

bool is_request_id(std::string_view text) {
  return text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' &&
         text[23] == '-';
}

class PinClient : public Pipeline {
 protected:
  fs::path dir() const { return root_ / "client"; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(node_port_); }
  // `pin-node <args> --url <the node>`.
  Ran client(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.push_back("--url");
    args.push_back(url());
    return run_client(dir(), args, env);
  }
};

TEST_F(PinClient, PinWaitsUntilPinnedAndStatusAndListShowIt) {
  write_file(mount() / "photos" / "a.txt", "a");
  write_file(mount() / "photos" / "b.txt", "b");
  start_all();

  const Ran pinned = client({"pin", "photos", "--id", "7", "--wait"});
  ASSERT_EQ(pinned.code, 0) << pinned << node_.describe();
  // Standard output has the request id alone, for a script; the phases went to standard error,
  // a plain line each, since it is not a terminal.
  ASSERT_TRUE(pinned.out.ends_with("\n")) << pinned;
  const std::string rid = pinned.out.substr(0, pinned.out.size() - 1);
  EXPECT_TRUE(is_request_id(rid)) << pinned;
  EXPECT_EQ(pinned.err.find('\r'), std::string::npos) << pinned;
  EXPECT_EQ(pinned.err.find('\x1b'), std::string::npos) << pinned;
  ASSERT_TRUE(pinned.err.ends_with("\n")) << pinned;

  const Ran status = client({"status", rid, "--json"});
  ASSERT_EQ(status.code, 0) << status;
  const json::object pin = json::parse(status.out).as_object();
  const std::string file_id(pin.at("file_id").as_string());
  EXPECT_TRUE(pinned.err.ends_with(" pinned " + file_id + "\n")) << pinned;
  EXPECT_EQ(pin.at("request_id").as_string(), rid);
  EXPECT_EQ(pin.at("status").as_string(), "pinned");
  EXPECT_EQ(pin.at("path").as_string(), "photos");
  // The JSON is the node's own, unchanged.
  EXPECT_EQ(status.out, call("GET", "/pins/" + rid).body + "\n");

  const Ran table = client({"status", rid});
  ASSERT_EQ(table.code, 0) << table;
  EXPECT_NE(table.out.find("status        pinned\n"), std::string::npos) << table;
  EXPECT_NE(table.out.find("file id       " + file_id + "\n"), std::string::npos) << table;
  EXPECT_NE(table.out.find("objects below 2\n"), std::string::npos) << table;

  // --wait --json prints the pin as the node shows it once it ended.
  const Ran waited = client({"pin", "photos/a.txt", "--id", "8", "--wait", "--json"});
  ASSERT_EQ(waited.code, 0) << waited;
  const json::object second = json::parse(waited.out).as_object();
  EXPECT_EQ(second.at("status").as_string(), "pinned");
  EXPECT_EQ(second.at("id").as_string(), "8");

  const Ran list = client({"ls", "--id", "7", "--json"});
  ASSERT_EQ(list.code, 0) << list;
  const json::object page = json::parse(list.out).as_object();
  EXPECT_EQ(page.at("count").as_int64(), 1);
  EXPECT_EQ(page.at("results").as_array().at(0).as_object().at("request_id").as_string(), rid);

  const Ran rows = client({"ls", "--status", "pinned,failed", "--limit", "1"});
  ASSERT_EQ(rows.code, 0) << rows;
  EXPECT_TRUE(rows.out.starts_with("REQUEST ID ")) << rows;
  EXPECT_TRUE(rows.out.ends_with("1 of 2 pins\n")) << rows;

  const Ran unknown = client({"status", "0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a"});
  EXPECT_EQ(unknown.code, 1) << unknown;
  EXPECT_TRUE(unknown.err.starts_with("pin-node: no pin with the request id ")) << unknown;
}

TEST_F(PinClient, FailedPinExitsWithOneAndItsReason) {
  start_all();
  const Ran failed = client({"pin", "not-there", "--id", "1", "--wait"});
  EXPECT_EQ(failed.code, 1) << failed;
  EXPECT_TRUE(is_request_id(failed.out.substr(0, 36))) << failed;
  EXPECT_NE(failed.err.find(" failed: "), std::string::npos) << failed;
  EXPECT_NE(failed.err.find("\npin-node: the pin failed: "), std::string::npos) << failed;

  // A path the node refuses is the command's fault: status 2, with the node's reason.
  const Ran refused = client({"pin", "../etc", "--id", "1"});
  EXPECT_EQ(refused.code, 2) << refused;
  EXPECT_EQ(refused.err,
            "pin-node: the node refused the pin: invalid path: \"..\" components and NUL bytes "
            "are not allowed\n");
}

// A pin whose attempts fail waits between them: the client says so and waits on.
TEST_F(PinClient, WaitShowsAPinWaitingToRetry) {
  write_file(mount() / "r.txt", "r");
  start_all();
  stack_control(R"({"fail": {"path_prefix": "/trans/file", "code": 11, "msg": "injected",
                             "times": 3}})");
  const Ran run = client({"pin", "r.txt", "--id", "1", "--wait"});
  ASSERT_EQ(run.code, 0) << run;
  EXPECT_NE(run.err.find(" waiting to retry: "), std::string::npos) << run;
  EXPECT_NE(run.err.find("injected"), std::string::npos) << run;
  EXPECT_NE(run.err.find(" pinned "), std::string::npos) << run;
}

TEST_F(PinClient, TimeoutExitsWithThreeWhileThePinGoesOn) {
  write_file(mount() / "big.bin", std::string(200000, 'x'));
  start_all();
  // The stack hashes 20 kB a second: the publish takes about 10 s.
  stack_control(R"({"publish_bytes_per_s": 20000})");
  const auto began = Clock::now();
  const Ran run = client({"pin", "big.bin", "--id", "1", "--wait", "--timeout", "1s"});
  EXPECT_EQ(run.code, 3) << run;
  EXPECT_LT(Clock::now() - began, 8s);
  const std::string rid = run.out.substr(0, 36);
  EXPECT_NE(run.err.find("pin-node: gave up waiting after 1s; the pin is "), std::string::npos)
      << run;
  EXPECT_NE(run.err.find("(pin-node status " + rid + ")"), std::string::npos) << run;
  const std::string state(get_json("/pins/" + rid).at("status").as_string());
  EXPECT_TRUE(state == "queued" || state == "pinning") << state;
}

TEST_F(PinClient, NodeThatStaysFullExitsWith75) {
  write_file(mount() / "a", "a");
  write_file(mount() / "b", "b");
  node_table_ = "[node]\nmax_queued = 1\n";
  // No stack: the first pin stays queued and fills the queue.
  start_sink();
  start_node(/*timeout=*/0);
  ASSERT_EQ(client({"pin", "a", "--id", "1"}).code, 0);
  const Ran full = client({"pin", "b", "--id", "2", "--retries", "0"});
  EXPECT_EQ(full.code, 75) << full;
  EXPECT_EQ(full.out, "");
  EXPECT_EQ(full.err, "pin-node: the node is busy: too many pins are queued; try again later\n");
}

TEST_F(PinClient, LiveLineOnATerminalIsRedrawnInPlace) {
  write_file(mount() / "big.bin", std::string(40000, 'x'));
  start_all();
  // About 2 s of publishing: several redraws of the line.
  stack_control(R"({"publish_bytes_per_s": 20000})");
  const Ran run = run_on_terminal(dir(), {"pin", "big.bin", "--id", "1", "--wait", "--url", url()},
                                  /*columns=*/100);
  ASSERT_EQ(run.code, 0) << run;
  // The line was drawn several times, each time over the last one...
  std::size_t redraws = 0;
  for (auto at = run.out.find("\r\x1b[2K"); at != std::string::npos;
       at = run.out.find("\r\x1b[2K", at + 1))
    ++redraws;
  EXPECT_GE(redraws, 3u) << run;
  // One of them showed the publish under way (the stack takes about 2 s over it).
  EXPECT_NE(run.out.find("\x1b[2Kpublishing "), std::string::npos) << run;
  // ...so the screen shows the request id and one progress line, in its final state, shorter
  // than the terminal is wide.
  const std::vector<std::string> rows = screen(run.out);
  ASSERT_EQ(rows.size(), 2u) << run;
  EXPECT_TRUE(is_request_id(rows[0])) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("pinned ")) << rows[1];
  const std::string rid = rows[0];
  const std::string file_id(get_json("/pins/" + rid).at("file_id").as_string());
  EXPECT_NE(rows[1].find(file_id), std::string::npos) << rows[1];
  EXPECT_LT(rows[1].size(), 100u) << rows[1];
}

// Ctrl-C while the line is drawn: the line is cleared and the client ends as interrupted, so
// that the prompt starts on a clean line; the pin goes on in the node.
TEST_F(PinClient, InterruptClearsTheLiveLine) {
  write_file(mount() / "big.bin", std::string(40000, 'x'));
  start_all();
  stack_control(R"({"publish_bytes_per_s": 10000})");
  const Ran run = run_on_terminal(dir(), {"pin", "big.bin", "--id", "1", "--wait", "--url", url()},
                                  /*columns=*/100, "\x1b[2Kpublishing ");
  EXPECT_EQ(run.signal, SIGINT) << run;
  const std::vector<std::string> rows = screen(run.out);
  ASSERT_EQ(rows.size(), 1u) << run;
  EXPECT_TRUE(is_request_id(rows[0])) << rows[0];
  stack_control(R"({"reset": true})");
}

// A pin of a tree on a slow stack (its publish costs time in proportion to the bytes, every
// answer waits a little, the walk asks one object at a time): the client sees it publish, then
// walk with its objects counted, then end.
TEST_F(PinClient, ProgressMovesThroughThePhases) {
  for (int i = 0; i < 60; ++i)
    write_file(mount() / "tree" / ("f" + std::to_string(i)), std::string(1000, 'a' + i % 26));
  write_file(mount() / "tiny", "t");
  node_table_ = "[node]\nwalk_in_flight = 1\n";
  start_all();
  const Ran probe = client({"pin", "tiny", "--id", "0", "--wait", "--json"});
  ASSERT_EQ(probe.code, 0) << probe;
  if (!json::parse(probe.out).as_object().contains("progress"))
    GTEST_SKIP() << "this node does not report the progress of a pin";

  // About 1.5 s of publishing (60 kB at 40 kB/s), then about 1.5 s of walking.
  stack_control(R"({"publish_bytes_per_s": 40000, "delay_ms": 25})");
  const Ran run = client({"pin", "tree", "--id", "1", "--wait"});
  ASSERT_EQ(run.code, 0) << run;
  const auto publishing = run.err.find(" publishing\n");
  const auto walking = run.err.find(" walking ");
  ASSERT_NE(publishing, std::string::npos) << run;
  ASSERT_NE(walking, std::string::npos) << run;
  EXPECT_LT(publishing, walking) << run;
  // "0:02 walking 7/61 objects": never more done than found.
  unsigned done = 0, found = 0;
  ASSERT_EQ(std::sscanf(run.err.c_str() + walking, " walking %u/%u objects", &done, &found), 2)
      << run;
  EXPECT_LE(done, found) << run;
  EXPECT_NE(run.err.find(" pinned "), std::string::npos) << run;
}

TEST_F(PinClient, AddressFromTheNodesConfiguration) {
  write_file(mount() / "a", "a");
  start_all();
  const Ran run = run_client(dir(), {"ls", "--config", (root_ / "node" / "config.toml").string()});
  EXPECT_EQ(run.code, 0) << run;
  EXPECT_EQ(run.out, "no pins\n");
}

// A node on a Unix socket, reached through its configuration's bind_address.
TEST(ClientCli, UnixSocketFromTheConfigurationAndUsageErrors) {
  node_test::NodeProcess node;
  const fs::path socket = node.dir() / "api.sock";
  node.write_config(
      "device_id = \"1234\"\nowner_id = \"1234\"\nbind_address = \"http+unix://" + socket.string() +
      "\"\nprox_endpoint = \"127.0.0.1:9090\"\nmount_point = \"/tmp/ppp\"\n"
      "support_cyfs = false\npeople_id = \"5r4MYfFdhhaTtqDuFv8DFUq6eCB6f6wsKi8ML4PHfyGj\"\n"
      "server_tls = true\ntimeout = 15\n[node]\nstate_dir = \"\"\n");
  node.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(socket) || !node.running(); }, 20s)) << node.err();

  // From the working directory's config.toml, as the node reads it.
  const Ran list = run_client(node.dir(), {"ls"});
  EXPECT_EQ(list.code, 0) << list;
  EXPECT_EQ(list.out, "no pins\n");
  // A node without the object stack queues nothing: the command fails with its answer.
  const Ran pin = run_client(node.dir(), {"pin", "a", "--id", "1"});
  EXPECT_EQ(pin.code, 1) << pin;
  EXPECT_EQ(pin.err,
            "pin-node: the node did not queue the pin: not support! please enable cyfs service\n");

  // Nobody there.
  const Ran no_socket =
      run_client(node.dir(), {"ls", "--url", "http+unix://" + (node.dir() / "none").string()});
  EXPECT_EQ(no_socket.code, 69) << no_socket;
  EXPECT_TRUE(no_socket.err.starts_with("pin-node: cannot reach the node: ")) << no_socket;
  const Ran no_port =
      run_client(node.dir(), {"status", "x", "--url", "127.0.0.1:" + std::to_string(free_port())});
  EXPECT_EQ(no_port.code, 69) << no_port;

  struct Usage {
    std::vector<std::string> args;
    std::string first_line;
  };
  const std::vector<Usage> usage = {
      {{"pin", "a"}, "pin-node: pin needs --id ID"},
      {{"status"}, "pin-node: status needs the request id RID"},
      {{"ls", "--limit", "0"}, "pin-node: --limit must be a whole number from 1 to 1000, not 0"},
      {{"ls", "--url", "https://h:1"}, "pin-node: cannot read the address \"https://h:1\""},
      {{"ls", "--config", "missing.toml"},
       "pin-node: cannot read missing.toml: No such file or directory"},
      {{"ls", "--token-file", "missing"},
       "pin-node: cannot read the token file missing: No such file or directory"},
  };
  for (const Usage& u : usage) {
    const Ran r = run_client(node.dir(), u.args);
    EXPECT_EQ(r.code, 2) << r;
    EXPECT_TRUE(r.err.starts_with(u.first_line + "\n\nUsage: pin-node " + u.args[0])) << r;
    EXPECT_EQ(r.out, "");
  }
  const Ran help = run_client(node.dir(), {"pin", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: pin-node pin PATH --id ID")) << help;
}

// A server of the test's own that answers every request with `reply` and keeps what it was
// sent: the node answers 401 and 403 only with access control.
class CannedServer {
 public:
  explicit CannedServer(std::string reply)
      : acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(ctx_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const std::size_t n = s.read_some(asio::buffer(buf), ec);
          if (ec) break;
          request.append(buf, n);
        }
        received_ += request;
        asio::write(s, asio::buffer(reply_), ec);
      }
    });
  }
  ~CannedServer() {
    stop_ = true;
    tcp::socket poke(ctx_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // What it was sent; read once the client ended.
  const std::string& received() const { return received_; }

 private:
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  std::string reply_;
  std::string received_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string http_reply(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\nconnection: close\r\n\r\n" + body;
}

TEST(ClientCli, TokenIsSentAsABearerTokenOnlyAndRefusalsExitWith77) {
  test_support::TempDir dir("pin_client");
  const fs::path token_file = dir.path() / "token";
  write_file(token_file, "pnt_s3cret-token\n");
  {
    CannedServer server(http_reply(401, "Unauthorized", R"({"error":"the token is not valid"})"));
    const Ran run =
        run_client(dir.path(), {"ls", "--url", server.url(), "--token-file", token_file.string()});
    EXPECT_EQ(run.code, 77) << run;
    EXPECT_EQ(run.err, "pin-node: the node wants a valid token: the token is not valid\n");
    EXPECT_NE(server.received().find("\r\nAuthorization: Bearer pnt_s3cret-token\r\n"),
              std::string::npos)
        << server.received();
    // Sent once, in that field, and never shown.
    EXPECT_EQ(server.received().find("pnt_s3cret-token"),
              server.received().rfind("pnt_s3cret-token"));
    EXPECT_EQ((run.out + run.err).find("s3cret"), std::string::npos) << run;
  }
  {
    CannedServer server(http_reply(403, "Forbidden", R"({"error":"the token may not pin"})"));
    const Ran run = run_client(dir.path(), {"pin", "a", "--id", "1", "--url", server.url()},
                               {"PIN_NODE_TOKEN=pnt_from_env"});
    EXPECT_EQ(run.code, 77) << run;
    EXPECT_EQ(run.err, "pin-node: the token may not do this: the token may not pin\n");
    EXPECT_NE(server.received().find("\r\nAuthorization: Bearer pnt_from_env\r\n"),
              std::string::npos)
        << server.received();
  }
  {
    // Without a token no Authorization field at all; a reply that is not HTTP is 76.
    CannedServer server("SSH-2.0-OpenSSH_9.2\r\n\r\n");
    const Ran run = run_client(dir.path(), {"ls", "--url", server.url()});
    EXPECT_EQ(run.code, 76) << run;
    EXPECT_EQ(server.received().find("Authorization"), std::string::npos) << server.received();
  }
}

}  // namespace
}  // namespace pipeline
