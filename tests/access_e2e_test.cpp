// Who may command the node and how it reports, with the real binaries: tokens made with
// `pin-node token`, each route's answers by token, a change of the tokens file taken up while the
// node runs, and reports over TLS (certificates made for the test with the openssl command) to
// report-sink.
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "tests/pipeline_fixture.h"

namespace {

using namespace pipeline;

// How often `part` occurs in `text`.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The value of one sample of an exposition text; -1 when the series is not there.
double sample(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

class AccessControl : public Pipeline {
 protected:
  fs::path tokens_file() const { return root_ / "node" / "tokens.toml"; }

  // Runs `pin-node <args> --config <a file naming tokens_file()>`; gives its exit status and
  // standard output.
  std::pair<int, std::string> pin_node(std::vector<std::string> args) {
    fs::create_directories(tokens_file().parent_path());
    const fs::path config = root_ / "cli" / "config.toml";
    write_file(config, "[node]\ntokens_file = \"" + tokens_file().string() + "\"\n");
    args.push_back("--config");
    args.push_back(config.string());
    Process p("cli-" + std::to_string(++commands_), root_ / "cli");
    p.start(PIN_NODE_BINARY, args);
    const auto code = p.wait_exit(20s);
    EXPECT_TRUE(code) << p.describe();
    return {code.value_or(-1), p.out()};
  }
  // A new token; remembered for the check that no token is ever shown.
  std::string add_token(const std::string& name, const std::string& scopes,
                        const std::vector<std::string>& paths = {}) {
    std::vector<std::string> args{"token", "add", name, "--scope", scopes};
    for (const std::string& p : paths) args.insert(args.end(), {"--path", p});
    auto [code, out] = pin_node(args);
    EXPECT_EQ(code, 0) << out;
    const std::string token = out.substr(0, out.find('\n'));
    tokens_[name] = token;
    return token;
  }
  void use_tokens(const std::string& more = "") {
    node_table_ = "[node]\ntokens_file = \"" + tokens_file().string() + "\"\n" + more;
  }

  // A request with "Authorization: Bearer <token>" (none for an empty token).
  Response call_as(const std::string& token, std::string_view method, std::string_view target) {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
    if (!token.empty()) raw += "Authorization: Bearer " + token + "\r\n";
    return client().request(raw + "\r\n", method == "HEAD");
  }
  std::string metrics_text() { return call_as(tokens_["admin"], "GET", "/metrics").body; }

  // Nothing the node wrote or answers shows a token or its digest.
  void expect_no_secret(const std::string& where, const std::string& text) {
    for (const auto& [name, token] : tokens_) {
      EXPECT_EQ(text.find(token), std::string::npos) << name << "'s token in " << where;
      EXPECT_EQ(text.find(token.substr(8, 20)), std::string::npos) << name << " in " << where;
    }
    const std::string file = read_file(tokens_file());
    for (auto at = file.find("sha256 = \""); at != std::string::npos;
         at = file.find("sha256 = \"", at + 1)) {
      const std::string digest = file.substr(at + 10, 64);
      EXPECT_EQ(text.find(digest), std::string::npos) << "a digest in " << where;
    }
  }

  std::map<std::string, std::string> tokens_;
  int commands_ = 0;
};

TEST_F(AccessControl, EachRouteAnswersByTheTokenItGets) {
  write_file(mount() / "photos" / "a.jpg", "a");
  write_file(mount() / "photos-private" / "b.jpg", "b");
  add_token("reader", "read");
  add_token("pinner", "pin", {"photos/"});
  add_token("deleter", "delete");
  add_token("admin", "pin,read,delete");
  tokens_["bogus"] = "pinnode_" + std::string(43, 'x');  // never added
  EXPECT_EQ(::access(tokens_file().c_str(), F_OK), 0);
  EXPECT_EQ(fs::status(tokens_file()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  use_tokens();
  start_all();

  const Response first = call_as(tokens_["admin"], "POST", "/pin/photos-private?id=0");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string status_path = header(first, "location");

  struct Case {
    std::string method, target, token;  // token: a name, or "" for none
    int status;
    std::string error;  // a part of the JSON error of a refusal
  };
  const std::string id = "?id=1";
  const Case cases[] = {
      {"POST", "/pin/photos/a.jpg" + id, "", 401, "needs a token"},
      {"POST", "/pin/photos/a.jpg" + id, "bogus", 401, "not known"},
      {"POST", "/pin/photos/a.jpg" + id, "reader", 403, "token \"reader\" lacks the scope \"pin\""},
      {"POST", "/pin/photos-private/b.jpg" + id, "pinner", 403,
       "token \"pinner\" may not pin \"photos-private/b.jpg\": it may pin only below \"photos/\""},
      {"POST", "/pin/b.jpg" + id + "&bucket=photos-private", "pinner", 403, "may not pin"},
      {"POST", "/pin/photos/a.jpg" + id, "pinner", 200, ""},
      {"POST", "/pin/a.jpg?id=2&bucket=photos", "pinner", 200, ""},
      {"POST", "/pin/photos" + id, "pinner", 200, ""},
      {"POST", "/pin/photos-private/b.jpg" + id, "admin", 200, ""},
      {"DELETE", "/pin?file_id=x", "", 401, "needs a token"},
      {"DELETE", "/pin?file_id=x", "bogus", 401, "not known"},
      {"DELETE", "/pin?file_id=x", "admin", 200, ""},
      {"DELETE", "/pin?file_id=x", "pinner", 403, "token \"pinner\" lacks the scope \"delete\""},
      {"DELETE", "/pin?file_id=x", "deleter", 200, ""},
      {"GET", "/pins", "", 401, "needs a token"},
      {"GET", "/pins", "bogus", 401, "not known"},
      {"GET", "/pins", "pinner", 403, "token \"pinner\" lacks the scope \"read\""},
      {"GET", "/pins", "reader", 200, ""},
      {"GET", status_path, "", 401, "needs a token"},
      {"GET", status_path, "bogus", 401, "not known"},
      {"GET", status_path, "deleter", 403, "token \"deleter\" lacks the scope \"read\""},
      {"GET", status_path, "reader", 200, ""},
      {"HEAD", "/pins", "", 401, ""},
      // Open: the probes (unless protected) and paths no route takes.
      {"GET", "/ping", "", 200, ""},
      {"GET", "/ping", "bogus", 200, ""},
      {"GET", "/metrics", "", 200, ""},
      {"GET", "/elsewhere", "", 404, ""},
  };
  std::map<std::string, int> refused;
  for (const Case& c : cases) {
    const std::string token = c.token.empty() ? "" : tokens_.at(c.token);
    const Response r = call_as(token, c.method, c.target);
    const std::string what = c.method + " " + c.target + " as " + c.token;
    EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
    if (c.status == 401) {
      EXPECT_EQ(header(r, "www-authenticate"), "Bearer realm=\"pin-node\"") << what;
      ++refused[c.token.empty() ? "missing" : "unknown"];
    }
    if (c.status == 403) ++refused["forbidden"];
    if (c.status == 401 || c.status == 403) {
      EXPECT_EQ(header(r, "content-type"), "application/json") << what;
      if (c.method != "HEAD") {
        const auto body = json::parse(r.body).as_object();
        EXPECT_NE(std::string(body.at("error").as_string()).find(c.error), std::string::npos)
            << what << ": " << r.body;
      }
    }
  }

  const std::string metrics = metrics_text();
  for (const char* reason : {"missing", "unknown", "forbidden"}) {
    EXPECT_EQ(sample(metrics,
                     "pin_node_http_auth_failures_total{reason=\"" + std::string(reason) + "\"}"),
              refused[reason])
        << reason;
  }
  // The response lines name the caller; nothing shows a token.
  const std::string err = node_.err();
  for (const char* caller : {"us token=pinner\n", "us token=(none)\n", "us token=(unknown)\n"})
    EXPECT_NE(err.find(caller), std::string::npos) << caller;
  expect_no_secret("the log", node_.out() + err);
  expect_no_secret("/metrics", metrics);
  Process check("check", root_ / "cli");
  check.start(PIN_NODE_BINARY,
              {"--check-config", "--config", (root_ / "node" / "config.toml").string()});
  ASSERT_EQ(check.wait_exit(20s), 0) << check.describe();
  EXPECT_NE(check.out().find("tokens_file = \"" + tokens_file().string() + "\""),
            std::string::npos);
  expect_no_secret("--check-config", check.out() + check.err());
}

// The file changes under the running node: a revoked token is refused within 2 s, a file that
// does not parse changes nothing (one error line), SIGHUP reads it at once.
// The command-line client against the node with tokens: it presents the token of its file and
// tells a refusal (77) from success; following a pin with --wait reads it too, so it needs both
// scopes.
TEST_F(AccessControl, TheClientPresentsItsTokenAndAnswersARefusalWith77) {
  write_file(mount() / "photos" / "a.jpg", "a");
  add_token("reader", "read");
  add_token("pinner", "pin,read", {"photos/"});
  use_tokens();
  start_all();
  const std::string url = "http://127.0.0.1:" + std::to_string(node_port_);
  const fs::path reader = root_ / "cli" / "reader.token";
  const fs::path pinner = root_ / "cli" / "pinner.token";
  write_file(reader, tokens_["reader"] + "\n");
  write_file(pinner, tokens_["pinner"] + "\n");

  EXPECT_EQ(pin_node({"ls", "--url", url}).first, 77);  // no token
  const auto listed = pin_node({"ls", "--json", "--url", url, "--token-file", reader.string()});
  EXPECT_EQ(listed.first, 0) << listed.second;
  EXPECT_EQ(pin_node({"pin", "photos/a.jpg", "--id", "1", "--url", url, "--token-file",
                      reader.string()})
                .first,
            77);  // a token without the scope
  const auto pinned = pin_node({"pin", "photos/a.jpg", "--id", "1", "--wait", "--timeout", "60s",
                                "--url", url, "--token-file", pinner.string()});
  EXPECT_EQ(pinned.first, 0) << pinned.second;
  expect_no_secret("the client's output", listed.second + pinned.second);
}

TEST_F(AccessControl, TheRunningNodeFollowsItsTokensFile) {
  const std::string keep = add_token("keep", "read");
  const std::string gone = add_token("gone", "read");
  use_tokens("protect_probes = true\n");
  start_all();
  EXPECT_EQ(call_as(gone, "GET", "/pins").status, 200);
  // Protected probes need "read" too.
  EXPECT_EQ(call_as("", "GET", "/ping").status, 401);
  EXPECT_EQ(call_as("", "GET", "/metrics").status, 401);
  EXPECT_EQ(call_as(keep, "GET", "/ping").status, 200);

  ASSERT_EQ(pin_node({"token", "revoke", "gone"}).first, 0);
  const auto revoked = Clock::now();
  EXPECT_TRUE(eventually([&] { return call_as(gone, "GET", "/pins").status == 401; }, 2s))
      << "still accepted after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - revoked).count()
      << " ms";
  EXPECT_EQ(call_as(keep, "GET", "/pins").status, 200);

  const std::string good = read_file(tokens_file());
  write_file(tokens_file(), good + "[[token]\n");
  const std::string problem = "ERROR auth] tokens file \"" + tokens_file().string() + "\": line ";
  ASSERT_TRUE(eventually([&] { return node_.err().find(problem) != std::string::npos; }, 3s))
      << node_.describe();
  EXPECT_NE(node_.err().find("the 1 token read before stay in force"), std::string::npos);
  EXPECT_EQ(call_as(keep, "GET", "/pins").status, 200);

  ::kill(node_.pid(), SIGHUP);
  // One line more: the watcher does not log the same broken file again by itself.
  EXPECT_TRUE(eventually([&] { return count(node_.err(), problem) >= 2; }, 3s)) << node_.err();
  EXPECT_EQ(count(node_.err(), problem), 2u) << node_.err();
  EXPECT_NE(node_.err().find("SIGHUP: reading the tokens file again"), std::string::npos);
  EXPECT_TRUE(node_.running());

  write_file(tokens_file(), good);
  const std::string fresh = add_token("fresh", "read");
  EXPECT_TRUE(eventually([&] { return call_as(fresh, "GET", "/pins").status == 200; }, 2s));
  expect_no_secret("the log", node_.out() + node_.err());
}

// Reports over TLS: accepted by a service the configured CA vouches for; otherwise they wait in
// the outbox, the reason logged once, until the configuration is fixed.
class ReportTls : public Pipeline {
 protected:
  ReportTls() {
    const std::string command = "bash " PIN_SOURCE_DIR "scripts/make_tls_material.sh " +
                                tls().string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  fs::path tls() const { return root_ / "tls"; }
  std::string tls_file(const std::string& name) const { return (tls() / name).string(); }

  void start_tls_sink(bool mutual) {
    std::vector<std::string> args{"--tls-cert", tls_file("server.pem"), "--tls-key",
                                  tls_file("server.key")};
    if (mutual) args.insert(args.end(), {"--tls-client-ca", tls_file("ca.pem")});
    start_sink(args);
  }
  // Starts the node with `table` as its [node] table.
  void restart_with(const std::string& table) {
    node_.kill();
    log_from_ = node_.err().size();
    node_table_ = "[node]\n" + table;
    start_node();
  }
  // Starts the node with `table` as its [node] table, and pins one file.
  std::string start_and_pin(const std::string& table) {
    restart_with(table);
    return pin_request("r", "r1");
  }
  std::size_t log_from_ = 0;
  // The node tried the report `calls` times without getting through; nothing reached the sink.
  void expect_held_back(const std::string& request_id, const std::string& reason) {
    const std::string unavailable = "pin_node_report_sends_total{outcome=\"unavailable\"}";
    EXPECT_TRUE(eventually(
        [&] {
          const std::string text = call("GET", "/metrics").body;
          const auto at = text.find("\n" + unavailable + " ");
          return at != std::string::npos &&
                 std::stod(text.substr(at + unavailable.size() + 2)) >= 3;
        },
        20s))
        << node_.describe();
    EXPECT_TRUE(reports().empty());
    // The node's log since it last started (each start appends to the same file).
    const std::string err = node_.err().substr(log_from_);
    EXPECT_EQ(count(err, "over TLS: "), 1u) << err;
    EXPECT_NE(err.find(reason), std::string::npos) << err;
    EXPECT_EQ(get_json("/pins/" + request_id).as_object().at("report"), "pending");
  }
};

TEST_F(ReportTls, ReportsReachAServiceItsCaVouchesForAndWaitOtherwise) {
  write_file(mount() / "r" / "a.txt", "a");
  start_stack();
  start_tls_sink(false);
  // A CA that does not vouch for the service, then the right CA with a name its certificate
  // does not carry: held back each time, with the reason.
  const std::string request_id =
      start_and_pin("report_tls = true\nreport_ca_file = \"" + tls_file("other-ca.pem") + "\"\n");
  ASSERT_FALSE(request_id.empty()) << node_.describe();
  expect_held_back(request_id, "certificate verify failed");
  restart_with("report_tls = true\nreport_ca_file = \"" + tls_file("ca.pem") +
               "\"\nreport_server_name = \"elsewhere.test\"\n");
  expect_held_back(request_id, "Peer name elsewhere.test is not in peer certificate");

  // Fixed: the report waiting in the outbox goes through.
  restart_with("report_tls = true\nreport_ca_file = \"" + tls_file("ca.pem") +
               "\"\nreport_server_name = \"reports.test\"\n");
  ASSERT_TRUE(wait_reports(1)) << node_.describe();
  EXPECT_EQ(reports().front().id, "r1");
  EXPECT_TRUE(eventually(
      [&] { return get_json("/pins/" + request_id).as_object().at("report") == "sent"; }, 10s));
}

TEST_F(ReportTls, MutualTlsNeedsTheNodesCertificate) {
  write_file(mount() / "r" / "a.txt", "a");
  start_stack();
  start_tls_sink(true);
  const std::string ca = "report_tls = true\nreport_ca_file = \"" + tls_file("ca.pem") + "\"\n";
  const std::string request_id = start_and_pin(ca);
  ASSERT_FALSE(request_id.empty()) << node_.describe();
  expect_held_back(request_id, "Socket closed");

  // A key every user may read works, with a warning.
  fs::permissions(tls_file("client.key"), fs::perms::others_read, fs::perm_options::add);
  restart_with(ca + "report_cert_file = \"" + tls_file("client.pem") + "\"\nreport_key_file = \"" +
               tls_file("client.key") + "\"\n");
  ASSERT_TRUE(wait_reports(1)) << node_.describe();
  EXPECT_NE(node_.err().find("WARN  prox_client::transfer] `node.report_key_file` \"" +
                             tls_file("client.key") + "\" can be read by every user"),
            std::string::npos)
      << node_.err();
}

}  // namespace
