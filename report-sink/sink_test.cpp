/*
 * Checks the parsers and the JSON line directly, and the server through a real gRPC client on the
 * loopback address. Sinks that are meant to start bind port 0 and tell the chosen port through
 * port(), so no fixed port has to be free. The server tests keep their files in a TempDir that is
 * removed when the test ends.
 */
#include "report-sink/sink.h"

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "prox_client/pb/dori.grpc.pb.h"

namespace report_sink {
namespace {

namespace fs = std::filesystem;

// The process id and the test name keep parallel runs apart. It must be created inside a running
// test, since current_test_info() is null elsewhere.
struct TempDir {
  fs::path path =
      fs::temp_directory_path() / ("report_sink_test_" + std::to_string(::getpid()) + "_" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The temporary stream closes at the end of the statement, so the next call to the sink already
// reads the full text.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::trunc) << text;
}

TEST(ReportSinkArgs, ParsesOptionsAndRejectsBadOnes) {
  bool help = false;
  auto o = parse_args({"--listen", "0.0.0.0:1", "--out", "r.jsonl", "--status", "busy", "--times",
                       "3", "--delay-ms", "250", "--cause", "why", "--control", "c.txt"},
                      &help);
  ASSERT_TRUE(o.has_value()) << o.error();
  EXPECT_FALSE(help);
  EXPECT_EQ(o->listen, "0.0.0.0:1");
  EXPECT_EQ(o->out_path, "r.jsonl");
  EXPECT_EQ(o->control_path, "c.txt");
  EXPECT_EQ(o->behaviour, (Behaviour{"busy", 3, 250, "why"}));

  auto d = parse_args({}, &help);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->listen, "127.0.0.1:9090");
  EXPECT_EQ(d->behaviour, Behaviour{});

  auto tls =
      parse_args({"--tls-cert", "c.pem", "--tls-key", "k.pem", "--tls-client-ca", "ca.pem"}, &help);
  ASSERT_TRUE(tls.has_value()) << tls.error();
  EXPECT_EQ(tls->tls_cert, "c.pem");
  EXPECT_EQ(tls->tls_key, "k.pem");
  EXPECT_EQ(tls->tls_client_ca, "ca.pem");

  ASSERT_TRUE(parse_args({"--help"}, &help).has_value());
  EXPECT_TRUE(help);

  // In order: not a digit, a sign, no value, an unknown name, trailing text, then three incomplete
  // TLS sets. The first entry names its type so that the bare lists after it become vectors too.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--times", "x"},
                                              {"--delay-ms", "-1"},
                                              {"--out"},
                                              {"--bogus", "1"},
                                              {"--times", "3x"},
                                              {"--tls-cert", "c.pem"},
                                              {"--tls-key", "k.pem"},
                                              {"--tls-client-ca", "ca.pem"}}) {
    EXPECT_FALSE(parse_args(bad, &help).has_value()) << bad[0];
  }
}

TEST(ReportSinkArgs, ControlFileTextReplacesEverySetting) {
  // Covers a comment with a CRLF ending, a blank line, a space inside a value and a second '='
  // that stays in the cause.
  auto b = parse_control("# comment\r\nstatus=busy now\n\ntimes=2\ndelay_ms=10\ncause=a=b\n");
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(b.value(), (Behaviour{"busy now", 2, 10, "a=b"}));
  EXPECT_EQ(parse_control("").value(), Behaviour{});
  EXPECT_FALSE(parse_control("status").has_value());
  EXPECT_FALSE(parse_control("speed=3").has_value());
  EXPECT_FALSE(parse_control("times=many").has_value());
}

TEST(ReportSinkJson, KeysInFixedOrderWithEscapes) {
  proto::CyfsInfo info;
  info.set_id("a\"b");
  info.set_pubkey("Qm");
  auto* leaf = info.add_leafs();
  leaf->set_path("d/x\ny");
  leaf->set_file_id("f1");
  // A leaf with nothing set must still be written, with both of its keys empty.
  info.add_leafs();
  info.set_owner_id("o");
  info.set_device_id("d");
  EXPECT_EQ(report_json(info),
            R"({"id":"a\"b","pubkey":"Qm","file_id":"","leafs":[{"path":"d/x\ny","file_id":"f1"},)"
            R"({"path":"","file_id":""}],"owner_id":"o","device_id":"d"})");
}

TEST(ReportSinkServer, AnswersChosenStatusThenOkAndRecordsEveryCall) {
  TempDir dir;
  const auto out = dir.path / "reports.jsonl";
  const auto control = dir.path / "control.txt";
  Options options;
  options.listen = "127.0.0.1:0";
  options.out_path = out.string();
  options.control_path = control.string();
  // Two busy answers without delay. The control file does not exist yet, so these settings hold
  // for the first calls.
  options.behaviour = {"busy", 2, 0, "full"};
  auto sink = ReportSink::start(options);
  ASSERT_TRUE(sink.has_value()) << sink.error();
  auto stub = proto::DoriService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(sink.value()->port()), grpc::InsecureChannelCredentials()));

  auto call = [&](const std::string& id) {
    grpc::ClientContext ctx;
    proto::CyfsInfo req;
    req.set_id(id);
    proto::CyfsInfoResp resp;
    auto st = stub->UpdateCyfsInfo(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.status() + "/" + resp.cause();
  };
  EXPECT_EQ(call("1"), "busy/full");
  EXPECT_EQ(call("2"), "busy/full");
  // The third call has n = 2, which is no longer below times = 2. Only the status falls back; the
  // cause is still sent.
  EXPECT_EQ(call("3"), "ok/full");
  // A changed control file applies from the next call on, with a fresh count.
  write_file(control, "status=nope\ntimes=1\n");
  // The control text names no cause, so "full" is dropped rather than carried over.
  EXPECT_EQ(call("4"), "nope/");
  EXPECT_EQ(call("5"), "ok/");
  // The same text again changes nothing; a bad file is ignored.
  write_file(control, "status=nope\ntimes=1\n");
  // Had the rewrite restarted the count, this would be "nope/" again.
  EXPECT_EQ(call("6"), "ok/");
  write_file(control, "garbage\n");
  EXPECT_EQ(call("7"), "ok/");
  // The total runs on across the behaviour change that restarted the other count.
  EXPECT_EQ(sink.value()->calls(), 7u);

  // The file can be read while the sink still runs, because each line is flushed before its reply.
  const auto lines = read_lines(out);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            R"({"id":"1","pubkey":"","file_id":"","leafs":[],"owner_id":"","device_id":""})");
  EXPECT_NE(lines[6].find(R"("id":"7")"), std::string::npos);
}

TEST(ReportSinkServer, FailsToStartOnABadAddressAnAddressInUseOrABadOutput) {
  TempDir dir;
  Options bad_listen;
  bad_listen.listen = "256.0.0.1:99999";
  // A writable output leaves the address as the only cause of failure.
  bad_listen.out_path = (dir.path / "o").string();
  EXPECT_FALSE(ReportSink::start(bad_listen).has_value());
  // A second sink on the port of a running one would share its reports with it.
  Options first;
  first.listen = "127.0.0.1:0";
  first.out_path = (dir.path / "first").string();
  auto running = ReportSink::start(first);
  ASSERT_TRUE(running.has_value()) << running.error();
  // The copy keeps the first sink's output path, which can be opened for appending again; the
  // exact error text below shows that it was the port that was refused.
  Options second = first;
  second.listen = "127.0.0.1:" + std::to_string(running.value()->port());
  auto refused = ReportSink::start(second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "cannot listen on " + second.listen);
  Options bad_out;
  bad_out.listen = "127.0.0.1:0";
  // Opening for appending creates a missing file but not its missing directory.
  bad_out.out_path = (dir.path / "missing" / "o").string();
  EXPECT_FALSE(ReportSink::start(bad_out).has_value());
}

}  // namespace
}  // namespace report_sink
