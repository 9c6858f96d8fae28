// End-to-end tests of the pin-node binary: each test runs the real process in a temporary
// working directory and talks to it over real sockets.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "engine/test_http_client.h"
#include "journal/journal.h"
#include "journal/test_support.h"
#include "sqlite/sqlite_db.h"
#include "tests/node_process.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using engine::testing::Client;
using engine::testing::Response;
using namespace std::chrono_literals;
using Node = node_test::NodeProcess;
using test_support::free_port;
using test_support::read_file;

// A start of the node with `env` added to its environment.
test_support::Launch with_env(std::vector<std::string> env) {
  test_support::Launch launch;
  launch.env = std::move(env);
  return launch;
}

std::string config_text(const std::string& bind_address, bool support_cyfs, int timeout = 15) {
  return "device_id = \"1234\"\n"
         "owner_id = \"1234\"\n"
         "bind_address = \"" +
         bind_address +
         "\"\n"
         "prox_endpoint = \"127.0.0.1:9090\"\n"
         "mount_point = \"/tmp/ppp\"\n"
         "support_cyfs = " +
         (support_cyfs ? "true" : "false") +
         "\n"
         "people_id = \"5r4MYfFdhhaTtqDuFv8DFUq6eCB6f6wsKi8ML4PHfyGj\"\n"
         "server_tls = true\n"
         "timeout = " +
         std::to_string(timeout) + "\n";
}

// Whether this test may run a process as another user (it runs as root with setpriv present).
bool can_drop_privileges() {
  return ::access(test_support::kSetpriv, X_OK) == 0 &&
         std::system(
             "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups true "
             ">/dev/null 2>&1") == 0;
}

// Connects once the node listens (start-up takes a moment, more under sanitizers).
std::optional<Client<tcp::socket>> connect_tcp(asio::io_context& ctx, std::uint16_t port,
                                               Node& node) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && node.running()) {
    tcp::socket s(ctx);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return Client<tcp::socket>(std::move(s));
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::string get(std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

constexpr std::string_view kPingPrefix =
    R"({"ood_status":{"count":0,"storage_size":0},"pong":true,"cause":"cyfs not support",)"
    R"("cyfs":false,"version":"1.0.1","date":")";

TEST(PinNodeStartup, WithoutConfigPrintsOneLineAndFails) {
  Node node;
  node.start();
  EXPECT_EQ(node.wait_exit(), 1);
  EXPECT_EQ(node.out(), "error: cannot find config file.\n");
  EXPECT_EQ(node.err(), "");
}

TEST(PinNodeStartup, UnreadableConfigStops) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string out;
  };
  const Case cases[] = {
      {"directory", [](const fs::path& p) { fs::create_directory(p); },
       "error: cannot read config file: Is a directory\n"},
      {"invalid UTF-8",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "device_id = \"\xff\"\n"; },
       "error: cannot read config file: stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    Node node;
    c.make(node.dir() / "config.toml");
    node.start();
    EXPECT_EQ(node.wait_exit(), 1) << c.name;
    EXPECT_EQ(node.out(), c.out) << c.name;
  }
}

TEST(PinNodeStartup, AddressInUsePrintsTheOsError) {
  asio::io_context ctx;
  tcp::acceptor taken(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  Node node;
  node.write_config(config_text(address, false));
  node.start();
  EXPECT_EQ(node.wait_exit(), 1);
  EXPECT_EQ(node.out(), address +
                            "\n"
                            "Error {\n"
                            "    status: 400,\n"
                            "    error: Os {\n"
                            "        code: 98,\n"
                            "        kind: AddrInUse,\n"
                            "        message: \"Address already in use\",\n"
                            "    },\n"
                            "}\n");
}

// A bad [node] value or a state folder the journal cannot have stops start-up with one line,
// before anything listens.
TEST(PinNodeStartup, NodeSettingsAndTheStateFolderAreCheckedBeforeListening) {
  asio::io_context ctx;
  const std::uint16_t port = free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Node first;
  const fs::path shared = first.dir() / "state";
  first.write_config(config_text(address, false) + "[node]\nstate_dir = \"" + shared.string() +
                     "\"\n");
  first.start();
  ASSERT_TRUE(connect_tcp(ctx, port, first)) << first.out();
  EXPECT_TRUE(fs::exists(shared / "journal.db"));

  struct Case {
    std::string name;
    std::string node_table;
    std::string out;  // the beginning of the one line
  };
  std::ofstream(first.dir() / "a-file") << "x";
  const Case cases[] = {
      {"bad value", "[node]\nmax_queued = 0\n", "error: invalid value for `node.max_queued`: "},
      {"unknown key", "[node]\nstate_dri = \"x\"\n", "error: unknown key `node.state_dri`"},
      {"folder in use", "[node]\nstate_dir = \"" + shared.string() + "\"\n",
       "error: the state folder \"" + shared.string() + "\" is in use by another pin-node"},
      {"no folder", "[node]\nstate_dir = \"" + (first.dir() / "a-file").string() + "\"\n",
       "error: "},
  };
  for (const auto& c : cases) {
    Node node;
    node.write_config(config_text("127.0.0.1:" + std::to_string(free_port()), false) +
                      c.node_table);
    node.start();
    EXPECT_EQ(node.wait_exit(), 1) << c.name;
    const std::string out = node.out();
    EXPECT_EQ(out.rfind(c.out, 0), 0u) << c.name << ": " << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.name << ": " << out;
  }
  EXPECT_TRUE(first.running());
}

// A working directory the node may not write (a service user in a folder of root's, a read-only
// file system): the default state folder gives way to a journal in memory, with one warning, and
// the node serves; a state folder named in the configuration must still be usable.
TEST(PinNodeStartup, WithoutRightsToTheDefaultStateFolderTheJournalLivesInMemory) {
  if (!can_drop_privileges()) GTEST_SKIP() << "cannot run a process as another user here";
  asio::io_context ctx;
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  const std::uint16_t port = free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Node node;
  fs::permissions(node.dir(), readable);
  node.write_config(config_text(address, false));
  test_support::Launch nobody = with_env({"PIN_LOG=warn"});
  nobody.unprivileged = true;
  node.start({}, nobody);
  auto client = connect_tcp(ctx, port, node);
  ASSERT_TRUE(client) << node.out() << node.err();
  EXPECT_EQ(node.out(), address + "\n");
  const std::string err = node.err();
  EXPECT_NE(err.find("WARN  journal] cannot create the state folder \"pin-node-state\": "
                     "Permission denied: pins are kept in memory only, until the next start; set "
                     "[node] state_dir to a folder this node may write to keep them\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  Response metrics = client->request(get("GET", "/metrics"));
  EXPECT_NE(metrics.body.find("\npin_node_journal_durable 0\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(node.dir() / "pin-node-state"));

  // The same folder named in the file: the operator asked for it, so start-up stops as it did.
  Node named;
  fs::permissions(named.dir(), readable);
  named.write_config(config_text("127.0.0.1:" + std::to_string(free_port()), false) +
                     "[node]\nstate_dir = \"pin-node-state\"\n");
  test_support::Launch unprivileged;
  unprivileged.unprivileged = true;
  named.start({}, unprivileged);
  EXPECT_EQ(named.wait_exit(), 1);
  EXPECT_EQ(named.out(),
            "error: cannot create the state folder \"pin-node-state\": Permission denied\n");
}

// A journal of `pins` queued pins in `state`, made by the journal itself as a node would.
void make_journal(const fs::path& state, int pins) {
  journal::Options options;
  options.state_dir = state;
  auto j = journal::Journal::open(options);
  ASSERT_TRUE(j) << j.error().message;
  for (int i = 0; i < pins; ++i) {
    auto a = (*j)->async_accept(
        journal::NewPin{"id-" + std::to_string(i), "", "photos/" + std::to_string(i),
                        "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn"},
        journal::blocking);
    ASSERT_TRUE(a) << a.error().message;
  }
}

constexpr std::string_view kJournalRefused =
    "error: cannot open the pin journal in \"pin-node-state\": ";

// Files in the state folder that are not the node's own (a link that leads elsewhere, a second
// name of another file, a folder, a special file, another program's database) stop start-up
// with one line, and whatever they lead to keeps every byte.
TEST(PinNodeStartup, RefusesStateFilesThatAreNotItsOwnAndLeavesThemUntouched) {
  enum class Make { symlink, hard_link, folder, pipe, foreign_database };
  const std::string kept =
      ", not a regular file of its own: the node leaves it untouched and does not start\n";
  struct Case {
    std::string file;  // in the state folder
    Make make;
    std::string said;  // after kJournalRefused and the file's name
  };
  const Case cases[] = {
      {"lock", Make::symlink, "is a symbolic link" + kept},
      {"lock", Make::hard_link, "is a hard link (a file with 2 names)" + kept},
      {"lock", Make::folder, "is a folder" + kept},
      {"journal.db", Make::symlink, "is a symbolic link" + kept},
      {"journal.db-wal", Make::symlink, "is a symbolic link" + kept},
      {"journal.db", Make::pipe, "is a special file" + kept},
      {"journal.db", Make::foreign_database,
       "is not a pin-node journal (tables \"customers\", application_id 0): nothing in it was "
       "changed\n"},
  };
  for (const auto& c : cases) {
    Node node;
    node.write_config(config_text("127.0.0.1:" + std::to_string(free_port()), false));
    const fs::path state = node.dir() / "pin-node-state";
    fs::create_directories(state);
    const fs::path file = state / c.file;
    // What must keep every byte: the file the link leads to, or the database itself.
    fs::path watched = node.dir() / "victim";
    std::ofstream(watched) << "precious\n";
    switch (c.make) {
      case Make::symlink:
        fs::create_symlink(watched, file);
        break;
      case Make::hard_link:
        fs::create_hard_link(watched, file);
        break;
      case Make::folder:
        fs::create_directory(file);
        break;
      case Make::pipe:
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        break;
      case Make::foreign_database: {
        auto db = sqlite::Db::open(file);
        ASSERT_TRUE(db && db.value()->exec("CREATE TABLE customers(name TEXT); "
                                           "INSERT INTO customers VALUES('ann')"));
        watched = file;
        break;
      }
    }
    const std::string before = journal::testing::file_bytes(watched);
    node.start();
    EXPECT_EQ(node.wait_exit(), 1) << c.file << " " << c.said;
    EXPECT_EQ(node.out(),
              std::string(kJournalRefused) + "\"pin-node-state/" + c.file + "\" " + c.said);
    EXPECT_EQ(journal::testing::file_bytes(watched), before) << c.file << " " << c.said;
  }
}

// A journal damaged on disk stops start-up with its first problem; the recovery the README gives
// ("Recovering a damaged journal") brings back the pins that can still be read.
TEST(PinNodeStartup, ADamagedJournalStopsStartUpAndTheRecoveryBringsBackItsPins) {
  Node node;
  const std::uint16_t port = free_port();
  node.write_config(config_text("127.0.0.1:" + std::to_string(port), false));
  const fs::path state = node.dir() / "pin-node-state";
  constexpr int kPins = 300;
  make_journal(state, kPins);
  journal::testing::damage_pages(state / "journal.db", 10, 2);
  node.start();
  EXPECT_EQ(node.wait_exit(), 1);
  const std::string out = node.out();
  EXPECT_EQ(out.rfind(std::string(kJournalRefused) +
                          "\"pin-node-state/journal.db\" is damaged (quick_check: ",
                      0),
            0u)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

  // The README's commands, in the state folder.
  const std::string recover =
      "cd '" + state.string() +
      "' && ( sqlite3 journal.db \"SELECT 'PRAGMA application_id = ' || application_id || "
      "'; PRAGMA user_version = ' || user_version || ';' FROM pragma_application_id, "
      "pragma_user_version\"; sqlite3 journal.db .dump | sed '$s/^ROLLBACK; -- due to errors$/"
      "COMMIT;/' ) | sqlite3 recovered.db && mkdir damaged && mv journal.db* damaged/ && mv "
      "recovered.db journal.db";
  ASSERT_EQ(std::system(recover.c_str()), 0) << "the recovery failed (scripts/setup.sh installs "
                                                "the sqlite3 command)";
  node.start();
  asio::io_context ctx;
  auto client = connect_tcp(ctx, port, node);
  ASSERT_TRUE(client) << node.out();
  Response r = client->request(get("GET", "/pins?status=queued&limit=1"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string prefix = "{\"count\":";
  ASSERT_EQ(r.body.rfind(prefix, 0), 0u) << r.body;
  const int recovered = std::stoi(r.body.substr(prefix.size()));
  EXPECT_GT(recovered, kPins / 2) << r.body;
  EXPECT_LE(recovered, kPins) << r.body;
}

// Damage that appears while the node runs (found by a read) stops the journal's writes: new
// pins get 503 instead of a 200 for a file that cannot be read back, and the log says so once.
TEST(PinNodeJournal, DamageFoundWhileRunningRefusesNewPins) {
  Node node;
  const std::uint16_t port = free_port();
  node.write_config(config_text("127.0.0.1:" + std::to_string(port), true, 0));
  const fs::path state = node.dir() / "pin-node-state";
  make_journal(state, 300);
  // No stack listens on port 1: every pin stays queued.
  node.start({}, with_env({"PIN_NODE_STACK_ENDPOINT=http://127.0.0.1:1",
                           "PIN_NODE_STACK_RETRY_MS=60000"}));
  asio::io_context ctx;
  ASSERT_TRUE(connect_tcp(ctx, port, node)) << node.out();
  journal::testing::damage_pages(state / "journal.db");

  Response read = connect_tcp(ctx, port, node)->request(get("GET", "/pins?limit=1000"));
  EXPECT_EQ(read.status, 503);
  EXPECT_EQ(read.body, R"({"error":"the pin journal cannot be read"})");
  for (int i = 0; i < 3; ++i) {
    Response pin = connect_tcp(ctx, port, node)
                       ->request(get("POST", "/pin/new" + std::to_string(i) + "?id=new"));
    EXPECT_EQ(pin.status, 503) << pin.body;
    EXPECT_EQ(pin.body, "the pin cannot be recorded now; try again later");
  }
  const std::string err = node.err();
  const std::string said =
      "ERROR journal] the pin journal \"pin-node-state/journal.db\" is damaged (";
  const auto damaged = err.find(said);
  EXPECT_NE(damaged, std::string::npos) << err;
  EXPECT_EQ(err.find(said, damaged + 1), std::string::npos) << err;
  EXPECT_NE(err.find("new pins are refused from now on"), std::string::npos) << err;
}

TEST(PinNodeStartup, RefusesListenerForms) {
  struct Case {
    std::string address;
    std::string kind;
    std::string error;
  };
  const Case cases[] = {
      {"https://127.0.0.1:1", "Other", "parsing TLS listeners not supported yet"},
      {"ftp://127.0.0.1:1", "Other", "unrecognized url scheme"},
      {"no listener", "InvalidInput", "unable to parse listener from `no listener`"},
  };
  for (const auto& c : cases) {
    Node node;
    node.write_config(config_text(c.address, false));
    node.start();
    EXPECT_EQ(node.wait_exit(), 1) << c.address;
    EXPECT_EQ(node.out(), c.address + "\nError {\n    status: 400,\n    error: Custom {\n" +
                              "        kind: " + c.kind + ",\n        error: \"" + c.error +
                              "\",\n    },\n}\n");
  }
}

// A node that other hosts can reach without tokens says so, once; with tokens, on loopback or
// on a Unix socket (made with the mode asked for) it has nothing to say.
TEST(PinNodeStartup, WarnsWhenOtherHostsCanCommandItWithoutTokens) {
  struct Case {
    std::string bind;  // "PORT": a free port's number; "DIR": the node's folder
    std::string node_table;
    bool warned;
  };
  const Case cases[] = {
      {"0.0.0.0:PORT", "", true},
      {"0.0.0.0:PORT", "[node]\ntokens_file = \"tokens.toml\"\n", false},
      {"127.0.0.1:PORT", "", false},
      {"http+unix://DIR/api.sock", "[node]\nsocket_mode = \"0660\"\n", false},
  };
  for (const Case& c : cases) {
    Node node;
    std::string bind = c.bind;
    if (const auto at = bind.find("PORT"); at != std::string::npos)
      bind.replace(at, 4, std::to_string(free_port()));
    if (const auto at = bind.find("DIR"); at != std::string::npos)
      bind.replace(at, 3, node.dir().string());
    node.write_config(config_text(bind, false) + c.node_table);
    std::ofstream(node.dir() / "tokens.toml") << "";
    node.start({}, with_env({"PIN_LOG=info"}));
    // Logged once every listener is bound, before serving starts.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (node.err().find("serving at most") == std::string::npos && node.running() &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    const std::string err = node.err();
    ASSERT_NE(err.find("serving at most"), std::string::npos) << bind << node.out() << err;
    const std::string warning =
        "WARN  engine::http_node] " + bind +
        " can be reached from other hosts and no [node] tokens_file is set: anyone who reaches "
        "it can pin any file below the mount point and forget any pin;";
    const auto at = err.find(warning);
    EXPECT_EQ(at != std::string::npos, c.warned) << bind << "\n" << err;
    if (at != std::string::npos) {
      EXPECT_EQ(err.find(warning, at + 1), std::string::npos);
    }
    if (c.bind.starts_with("http+unix")) {
      struct stat st {};
      ASSERT_EQ(::stat((node.dir() / "api.sock").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0660u);
    }
  }
}

// Runs alone (ctest RESOURCE_LOCK port9091): a bad file falls back to the default address.
TEST(PinNodeDefaultAddress, MissingKeyFallsBackToDefaults) {
  Node node;
  std::string text = config_text("127.0.0.1:1", true);
  text.erase(text.find("server_tls"));  // drops server_tls and timeout
  node.write_config(text);
  node.start({}, with_env({"PIN_LOG=info"}));
  asio::io_context ctx;
  auto client = connect_tcp(ctx, 9091, node);
  ASSERT_TRUE(client) << node.out() << node.err();
  Response ping = client->request(get("GET", "/ping"));
  EXPECT_EQ(ping.status, 200);
  // Defaults: support_cyfs is false again.
  EXPECT_EQ(ping.body.substr(0, kPingPrefix.size()), kPingPrefix);
  std::string out = node.out();
  ASSERT_EQ(out.substr(0, 4), "eeee");
  EXPECT_NE(out.find("server_tls"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find('\n') + 1), "http://127.0.0.1:9091\n");
  EXPECT_NE(node.err().find("Server listening on http://127.0.0.1:9091"), std::string::npos);
}

class PinNodeHttp : public ::testing::Test {
 protected:
  // `env`: more variables for the node; `timeout`: its online wait in seconds.
  void start(bool support_cyfs, std::vector<std::string> env = {}, int timeout = 15) {
    port_ = free_port();
    node_.write_config(
        config_text("http://127.0.0.1:" + std::to_string(port_), support_cyfs, timeout));
    env.push_back("PIN_LOG=info");
    node_.start({}, with_env(env));
  }
  Client<tcp::socket> client() {
    auto c = connect_tcp(ctx_, port_, node_);
    if (!c) throw std::runtime_error("node not listening: " + node_.out() + node_.err());
    return std::move(*c);
  }

  Node node_;
  asio::io_context ctx_;
  std::uint16_t port_ = 0;
};

TEST_F(PinNodeHttp, RoutesAndRepliesWithoutObjectStack) {
  start(false);
  auto c = client();
  struct Case {
    std::string request;
    int status;
    std::string content_type;  // empty: no such header
    std::string body;
  };
  const Case cases[] = {
      {get("GET", "/pinx"), 404, "", ""},
      {get("POST", "/pin"), 405, "", ""},
      {get("DELETE", "/pin/abc"), 405, "", ""},
      {get("POST", "/pin/photos/2024?id=7"), 200, "json",
       "not support! please enable cyfs service"},
      {get("POST", "/pin/photos/2024"), 400, "json", "The request parameter requires an ID"},
      {get("POST", "/pin/photos?id=1&id=2"), 400, "", ""},
      {get("DELETE", "/pin"), 200, "json", "nothing todo"},
      {get("DELETE", "/pin?new_w=-1"), 400, "", ""},
      {get("DELETE", "/pin?file_id=abc"), 200, "json",
       R"([{"cause":"CYFS Not Supported","pub_key":"abc","key":"","failed":true}])"},
  };
  for (const auto& k : cases) {
    Response r = c.request(k.request);
    EXPECT_EQ(r.status, k.status) << k.request;
    EXPECT_EQ(r.body, k.body) << k.request;
    if (k.content_type.empty()) {
      EXPECT_FALSE(r.has_header("content-type:")) << k.request;
    } else {
      EXPECT_TRUE(r.has_header("content-type: " + k.content_type + "\r\n")) << k.request;
    }
  }

  for (std::string_view target : {"/ping", "/ping?new_w=abc"}) {
    Response ping = c.request(get("GET", target));
    EXPECT_EQ(ping.status, 200);
    EXPECT_TRUE(ping.has_header("content-type: application/json\r\n"));
    ASSERT_EQ(ping.body.substr(0, kPingPrefix.size()), kPingPrefix);
    std::string date = ping.body.substr(kPingPrefix.size(), 13);
    EXPECT_EQ(date.find_first_not_of("0123456789"), std::string::npos) << ping.body;
    EXPECT_EQ(ping.body.substr(kPingPrefix.size() + 13), "\"}");
  }
  Response head = c.request(get("HEAD", "/ping"), true);
  EXPECT_EQ(head.status, 200);
  const std::size_t ping_size = kPingPrefix.size() + 13 + 2;  // date digits, then "}
  EXPECT_TRUE(head.has_header("content-length: " + std::to_string(ping_size) + "\r\n"))
      << head.head;
  // Nothing of a body followed the HEAD reply: the next reply parses cleanly.
  EXPECT_EQ(c.request(get("GET", "/pinx")).status, 404);

  std::string err = node_.err();
  EXPECT_NE(err.find("INFO  engine::http_node] Server listening on http://127.0.0.1:"),
            std::string::npos);
  EXPECT_NE(err.find("<-- Request received method=GET path=/ping"), std::string::npos);
  EXPECT_NE(err.find("--> Response sent method=GET path=/ping status=200"), std::string::npos);
  EXPECT_NE(err.find("WARN  engine::http_node] Client error --> Response sent method=POST "
                     "path=/pin status=405"),
            std::string::npos);
}

TEST_F(PinNodeHttp, AcceptsPinsAndRefusesUnsafeOnes) {
  start(true);
  auto c = client();
  Response ok = c.request(get("POST", "/pin/photos/2024?id=7"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.has_header("content-type: json\r\n"));
  EXPECT_EQ(ok.body,
            R"({"pubkey":"QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn","file":"photos/2024",)"
            R"("file_id":"","failed":false,"cause":"now add pin into async task queue"})");
  Response spaced = c.request(get("POST", "/pin/a%20b?id=1"));
  EXPECT_NE(spaced.body.find(R"("file":"a b")"), std::string::npos) << spaced.body;

  struct Case {
    std::string target;
    std::string body;
  };
  const std::string unsafe = R"(invalid path: ".." components and NUL bytes are not allowed)";
  const Case refused[] = {
      {"/pin/x?id=1&pubkey=bad", ""},    {"/pin/x?id=1&pubkey=" + std::string(60, 'Q'), ""},
      {"/pin/a/../../etc?id=1", unsafe}, {"/pin/%2E%2E/etc?id=1", unsafe},
      {"/pin/x%00?id=1", unsafe},        {"/pin/x?id=1&bucket=..%2Fsecret", unsafe},
  };
  for (const auto& k : refused) {
    Response r = c.request(get("POST", k.target));
    EXPECT_EQ(r.status, 400) << k.target;
    EXPECT_EQ(r.body, k.body) << k.target;
  }
  // "abc" is no object id: the delete answers done without asking the stack (the id is only
  // logged), whether or not a stack is there.
  Response del = c.request(get("DELETE", "/pin?file_id=abc"));
  EXPECT_EQ(del.body, R"([{"cause":"","pub_key":"abc","key":"","failed":false}])");
}

TEST_F(PinNodeHttp, ADeleteWithNoStackToReachSaysSo) {
  // Nothing listens where the stack should be; a zero online wait makes each open one attempt.
  start(true, {"PIN_NODE_STACK_ENDPOINT=http://127.0.0.1:" + std::to_string(free_port())}, 0);
  auto c = client();
  const auto connect_errors = [&] {
    const std::string out = node_.out();
    std::size_t n = 0;
    for (auto at = out.find("connect error "); at != std::string::npos;
         at = out.find("connect error ", at + 1))
      ++n;
    return n;
  };
  // The pin worker tries the stack once at start and prints its own line: wait for it.
  for (int i = 0; i < 1000 && connect_errors() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(connect_errors(), 1u) << node_.out();

  const std::string id = "9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DrTZJPLYLT7gj4";
  Response del = c.request(get("DELETE", "/pin?file_id=" + id));
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"([{"cause":"Connect Cyfs error 1234","pub_key":")" + id +
                          R"(","key":"","failed":true}])");
  EXPECT_EQ(connect_errors(), 2u) << node_.out();
  EXPECT_NE(node_.out().find("connect error err: (Timeout, stack not online within 0s"),
            std::string::npos)
      << node_.out();
}

TEST_F(PinNodeHttp, OversizedHeaderIsRefusedAndOthersAreStillServed) {
  start(false);
  auto bad = client();
  auto good = client();
  Response r = bad.request(
      "GET /ping HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(r.status, 431);
  EXPECT_TRUE(bad.closed_by_server());
  // A slow client that never finishes its head does not hold up the others either.
  auto slow = client();
  slow.send("GET /ping HTTP/1.1\r\nHo");
  EXPECT_EQ(good.request(get("GET", "/ping")).status, 200);
  EXPECT_EQ(client().request(get("GET", "/ping")).status, 200);
  EXPECT_TRUE(node_.running());
}

TEST(PinNodeUnix, ServesOnAUnixSocket) {
  Node node;
  const std::string path = (node.dir() / "node.sock").string();
  node.write_config(config_text("http+unix://" + path, false));
  node.start();
  asio::io_context ctx;
  std::optional<Client<asio::local::stream_protocol::socket>> c;
  for (int i = 0; i < 1000 && !c && node.running(); ++i) {
    asio::local::stream_protocol::socket s(ctx);
    boost::system::error_code ec;
    s.connect(asio::local::stream_protocol::endpoint(path), ec);
    if (!ec)
      c.emplace(std::move(s));
    else
      std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(c) << node.out() << node.err();
  Response ping = c->request(get("GET", "/ping"));
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body.substr(0, kPingPrefix.size()), kPingPrefix);
  EXPECT_EQ(node.out(), "http+unix://" + path + "\n");
}

// With more clients than descriptors, the node keeps its connections below its limit: a new
// client is served (the connections that waited longest make room), and the log does not fill
// with failed accepts.
TEST(PinNodeDescriptors, MoreClientsThanDescriptorsStillGetAnswered) {
  Node node;
  const std::uint16_t port = free_port();
  node.write_config(config_text("http://127.0.0.1:" + std::to_string(port), false));
  test_support::Launch few;
  few.descriptors = 128;
  node.start({}, few);
  asio::io_context ctx;
  ASSERT_TRUE(connect_tcp(ctx, port, node)) << node.out() << node.err();

  std::vector<tcp::socket> idle;
  for (int i = 0; i < 300; ++i) {
    tcp::socket s(ctx);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) idle.push_back(std::move(s));
  }
  EXPECT_GT(idle.size(), 128u);
  for (int i = 0; i < 3; ++i) {
    auto c = connect_tcp(ctx, port, node);
    ASSERT_TRUE(c);
    const timeval limit{10, 0};  // a ping that is never answered fails instead of hanging
    ::setsockopt(c->socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Response ping = c->request(get("GET", "/ping"));
    EXPECT_EQ(ping.status, 200) << i;
    EXPECT_EQ(ping.body.substr(0, kPingPrefix.size()), kPingPrefix);
  }
  EXPECT_TRUE(node.running());
  const std::string err = node.err();
  std::size_t accept_errors = 0;
  for (std::size_t at = err.find("accept on"); at != std::string::npos;
       at = err.find("accept on", at + 1))
    ++accept_errors;
  EXPECT_LE(accept_errors, 2u) << err.substr(0, 2000);
}

}  // namespace
