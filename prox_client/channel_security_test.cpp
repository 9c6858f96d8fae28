/*
 * Tests load_tls on good and spoiled files, then uses what it loads for real calls to a TLS sink
 * on the loopback address. The suite's set-up runs a script that fills a temporary directory with
 * certificates and keys, and both tests take their files from there by name. The sink's call
 * counter shows which reports were served, besides what the client was told.
 */
#include "prox_client/channel_security.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/text_file.h"
#include "prox_client/transfer.h"
#include "report-sink/sink.h"

namespace prox_client::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Certificates made for this test run (scripts/make_tls_material.sh), removed afterwards.
class ChannelTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/pin_tls_XXXXXX";
    dir_ = new fs::path(::mkdtemp(tmpl));
    // PIN_SOURCE_DIR is a string literal joined on at compile time, so it has to bring its own
    // trailing slash.
    const std::string command = "bash " PIN_SOURCE_DIR "scripts/make_tls_material.sh " +
                                dir_->string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string file(const std::string& name) { return (*dir_ / name).string(); }

  // A sink serving TLS with the server certificate; `client_ca`: it requires a client
  // certificate from there.
  static std::unique_ptr<report_sink::ReportSink> tls_sink(const std::string& client_ca = "") {
    report_sink::Options o;
    // Port 0 lets the system choose a free port; `send` asks the sink which one it got.
    o.listen = "127.0.0.1:0";
    o.out_path = "/dev/null";
    o.tls_cert = file("server.pem");
    o.tls_key = file("server.key");
    o.tls_client_ca = client_ca;
    auto sink = report_sink::ReportSink::start(o);
    EXPECT_TRUE(sink.has_value()) << sink.error();
    return sink ? std::move(sink).value() : nullptr;
  }

  // Goes the whole way from files to one report. Loading and creating the connection must succeed
  // for whatever files a test passes; a wrong CA or name may show only in the result of the call,
  // which is left to the test to judge.
  static common::Result<void, Error> send(const report_sink::ReportSink& sink,
                                          const TlsFiles& files) {
    auto tls = load_tls(files);
    EXPECT_TRUE(tls) << tls.error();
    auto conn = TransferConnection::create("dev", "own", "127.0.0.1:" + std::to_string(sink.port()),
                                           5s, tls->security);
    EXPECT_TRUE(conn.has_value());
    EXPECT_TRUE(conn->tls());
    return conn->client().send_cyfs_info({"p", "QmKey", "f", {}});
  }

  // Made and deleted by the suite's hooks, so one set of certificates serves all its tests.
  static fs::path* dir_;
};
fs::path* ChannelTls::dir_ = nullptr;

TEST_F(ChannelTls, ReadsTheMaterialAndSaysWhatIsWrongWithIt) {
  const std::string text_file = file("note.txt");
  std::ofstream(text_file) << "not a certificate\n";
  const std::string encrypted = file("encrypted.key");
  // Encrypts the client's own key, so the passphrase is the only thing wrong with it.
  ASSERT_EQ(std::system(("openssl pkey -in " + file("client.key") +
                         " -aes128 -passout pass:x -out " + encrypted + " 2>/dev/null")
                            .c_str()),
            0);
  struct Case {
    TlsFiles files;
    std::string error;  // empty: loads
  };
  // load_tls stops at the first problem, so each failing case keeps the files read before the
  // spoiled one good. Using ca.pem as the key file shows that valid PEM of the wrong kind is
  // refused too.
  const Case cases[] = {
      {{file("ca.pem"), "", "", ""}, ""},
      {{file("ca.pem"), file("client.pem"), file("client.key"), "reports.test"}, ""},
      {{file("missing.pem"), "", "", ""},
       "`node.report_ca_file` \"" + file("missing.pem") + "\" cannot be read: No such file"},
      {{text_file, "", "", ""}, "holds no PEM certificate"},
      {{file("ca.pem"), text_file, file("client.key"), ""},
       "`node.report_cert_file` \"" + text_file + "\" holds no PEM certificate"},
      {{file("ca.pem"), file("client.pem"), file("ca.pem"), ""}, "holds no PEM private key"},
      {{file("ca.pem"), file("client.pem"), encrypted, ""}, "without a passphrase"},
      {{file("ca.pem"), file("client.pem"), file("server.key"), ""},
       "is not the key of `node.report_cert_file`"},
  };
  for (const Case& c : cases) {
    auto loaded = load_tls(c.files);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_TRUE(loaded->security.tls);
      EXPECT_EQ(loaded->security.server_name, c.files.server_name);
      // Holds only while the script leaves client.key unreadable to other users.
      EXPECT_TRUE(loaded->warnings.empty());
    } else {
      ASSERT_FALSE(loaded) << c.error;
      EXPECT_NE(loaded.error().find(c.error), std::string::npos) << loaded.error();
    }
  }
  // Without a CA file: the system's trust store, wherever OpenSSL finds it.
  ::setenv("SSL_CERT_FILE", file("other-ca.pem").c_str(), 1);
  // All settings are empty, so the path comes from the variable set above, and with no client
  // certificate the CA text is all that is loaded.
  auto system = load_tls({});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(system) << system.error();
  EXPECT_EQ(system->security.root_certs,
            common::read_text_file(file("other-ca.pem").c_str()).value());

  const std::string open_key = file("open.key");
  // A copy, so that loosening its mode leaves client.key as it was.
  fs::copy_file(file("client.key"), open_key);
  ::chmod(open_key.c_str(), 0644);
  auto warned = load_tls({file("ca.pem"), file("client.pem"), open_key, ""});
  ASSERT_TRUE(warned) << warned.error();
  // The open key file is reported, but loading still succeeds.
  ASSERT_EQ(warned->warnings.size(), 1u);
  EXPECT_NE(warned->warnings[0].find("can be read by every user (mode 0644)"), std::string::npos)
      << warned->warnings[0];
}

TEST_F(ChannelTls, ReportsGoThroughOnlyToAServiceItsCaVouchesFor) {
  auto sink = tls_sink();
  ASSERT_TRUE(sink);
  EXPECT_TRUE(send(*sink, {file("ca.pem"), "", "", ""}));
  EXPECT_TRUE(send(*sink, {file("ca.pem"), "", "", "reports.test"}));
  // The wrong CA, the wrong name: the call does not get through, as for a service out of reach.
  for (const TlsFiles& bad : {TlsFiles{file("other-ca.pem"), "", "", ""},
                              TlsFiles{file("ca.pem"), "", "", "elsewhere.test"}}) {
    // Both sets load without error, as the files are valid in themselves; the failure comes from
    // the call.
    auto sent = send(*sink, bad);
    ASSERT_FALSE(sent);
    const auto* rpc = sent.error().get<Rpc>();
    ASSERT_NE(rpc, nullptr) << sent.error().debug();
    EXPECT_EQ(rpc->code, Code::Unavailable) << sent.error().debug();
  }
  // The two successes above: the refused connections never became calls.
  EXPECT_EQ(sink->calls(), 2u);

  // Mutual TLS: only a client with a certificate from the sink's CA is served.
  auto mutual = tls_sink(file("ca.pem"));
  ASSERT_TRUE(mutual);
  // The same files got through to the first sink; here the missing client certificate makes the
  // difference.
  EXPECT_FALSE(send(*mutual, {file("ca.pem"), "", "", ""}));
  EXPECT_TRUE(send(*mutual, {file("ca.pem"), file("client.pem"), file("client.key"), ""}));
  // Only the call with the client certificate was counted.
  EXPECT_EQ(mutual->calls(), 1u);
}

}  // namespace
}  // namespace prox_client::transfer
