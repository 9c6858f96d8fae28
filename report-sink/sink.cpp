/*
 * Turns command-line and control-file settings into a gRPC server that writes each report as a
 * JSON line and answers with a configured status. start() opens the output, builds the credentials
 * and gives them to a Service and its server. A call first re-reads the control file, then under
 * one mutex is counted, gets its answer chosen and its line written, and only after that waits out
 * the delay and replies. gRPC may run calls on several threads at once, so that mutex guards the
 * behaviour, both counters and the output.
 */
#include "report-sink/sink.h"

#include <atomic>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "common/text_file.h"
#include "logger/logger.h"
#include "prox_client/pb/dori.grpc.pb.h"

namespace report_sink {

namespace {

constexpr const char* kLogTarget = "report_sink";

// The whole text must be digits that fit 64 bits. from_chars skips no spaces and takes no sign for
// an unsigned value, so "-1" fails; "3x" fails because end stops at the x; an overflow comes back
// in ec. The key only labels the message.
common::Result<std::uint64_t, std::string> parse_number(std::string_view key,
                                                        std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return common::unexpected(fmt::format("{}: not a number: '{}'", key, text));
  }
  return n;
}

// A file that cannot be opened gives nullopt, while an empty one gives an empty text:
// reload_control() ignores the first but applies the second as all defaults.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Plain HTTP/2, or TLS with the sink's certificate (and the client certificates it requires).
common::Result<std::shared_ptr<grpc::ServerCredentials>, std::string> server_credentials(
    const Options& o) {
  if (o.tls_cert.empty()) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  // Pairs each path with the string its PEM text goes into. Once parse_args() has accepted the
  // options, only the CA path can be empty here.
  for (const auto& [path, pem] :
       {std::pair{&o.tls_cert, &pair.cert_chain}, std::pair{&o.tls_key, &pair.private_key},
        std::pair{&o.tls_client_ca, &tls.pem_root_certs}}) {
    if (path->empty()) continue;
    auto text = common::read_text_file(path->c_str());
    if (!text) return common::unexpected("cannot read " + *path + ": " + text.error());
    *pem = std::move(text).value();
  }
  tls.pem_key_cert_pairs.push_back(std::move(pair));
  if (!o.tls_client_ca.empty())
    tls.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  return grpc::SslServerCredentials(tls);
}

}  // namespace

std::string usage() {
  return R"(usage: report-sink [options]

Stand-in reporting service: serves /proto.DoriService/UpdateCyfsInfo over HTTP/2 (plain or TLS),
appends every received report to the output as one JSON line
  {"id":..,"pubkey":..,"file_id":..,"leafs":[{"path":..,"file_id":..}],"owner_id":..,"device_id":..}
and answers with status "ok" unless told otherwise.

options:
  --listen ADDR     address to serve on (default 127.0.0.1:9090; port 0 picks a free port)
  --out FILE        append the JSON lines to FILE (default: standard output)
  --status TEXT     answer TEXT instead of "ok" ...
  --times N         ... for the first N calls only, then "ok" (default: every call)
  --delay-ms N      wait N milliseconds before answering
  --cause TEXT      cause sent with every answer (default empty)
  --control FILE    re-read FILE on every call; when its text changed, its settings replace the
                    current ones and the --times count starts again. Lines "key=value" with the
                    keys status, times, delay_ms, cause; absent keys take their defaults; blank
                    lines and lines starting with '#' are skipped. A missing file changes nothing.
  --tls-cert FILE   serve TLS with this certificate (PEM; with --tls-key) instead of plain HTTP/2
  --tls-key FILE    the certificate's private key (PEM)
  --tls-client-ca FILE
                    require a client certificate issued by this CA (PEM): mutual TLS
  -h, --help        this text

Prints "report-sink listening on HOST:PORT" on standard output once it serves.
)";
}

// Reads options and values in pairs; a repeated option keeps its last value. --help returns at
// once, before later arguments or the TLS combinations are checked.
common::Result<Options, std::string> parse_args(const std::vector<std::string>& args, bool* help) {
  Options o;
  if (help) *help = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      if (help) *help = true;
      return o;
    }
    if (i + 1 >= args.size()) return common::unexpected("missing value after " + a);
    // The value is taken as it stands, even when it starts with a dash, so "--delay-ms -1" reaches
    // parse_number() and fails there.
    const std::string& v = args[++i];
    if (a == "--listen") {
      o.listen = v;
    } else if (a == "--out") {
      o.out_path = v;
    } else if (a == "--control") {
      o.control_path = v;
    } else if (a == "--tls-cert") {
      o.tls_cert = v;
    } else if (a == "--tls-key") {
      o.tls_key = v;
    } else if (a == "--tls-client-ca") {
      o.tls_client_ca = v;
    } else if (a == "--status") {
      o.behaviour.status = v;
    } else if (a == "--cause") {
      o.behaviour.cause = v;
    } else if (a == "--times" || a == "--delay-ms") {
      auto n = parse_number(a, v);
      if (!n) return common::unexpected(n.error());
      if (a == "--times")
        o.behaviour.times = n.value();
      else
        o.behaviour.delay_ms = n.value();
    } else {
      return common::unexpected("unknown option " + a);
    }
  }
  if (o.tls_cert.empty() != o.tls_key.empty())
    return common::unexpected(std::string("--tls-cert and --tls-key go together"));
  if (!o.tls_client_ca.empty() && o.tls_cert.empty())
    return common::unexpected(std::string("--tls-client-ca needs --tls-cert and --tls-key"));
  return o;
}

common::Result<Behaviour, std::string> parse_control(std::string_view text) {
  Behaviour b;
  std::size_t pos = 0;
  // pos ends one past the text, which stops the loop with or without a final newline. "times=2\n"
  // has 8 characters: the first pass leaves pos at 8, the second sees an empty line and leaves it
  // at 9.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first '=', so a value may hold more of them: "cause=a=b" gives the cause
    // "a=b". Spaces are not trimmed.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      return common::unexpected(fmt::format("not key=value: '{}'", line));
    }
    const auto key = line.substr(0, eq);
    const auto value = line.substr(eq + 1);
    if (key == "status") {
      b.status = std::string(value);
    } else if (key == "cause") {
      b.cause = std::string(value);
    } else if (key == "times" || key == "delay_ms") {
      auto n = parse_number(key, value);
      if (!n) return common::unexpected(n.error());
      if (key == "times")
        b.times = n.value();
      else
        b.delay_ms = n.value();
    } else {
      return common::unexpected(fmt::format("unknown key '{}'", key));
    }
  }
  return b;
}

// boost::json::object keeps insertion order, so the order of these assignments is the order of the
// keys in the line. Unset protobuf strings appear as empty strings.
std::string report_json(const proto::CyfsInfo& info) {
  boost::json::object o;
  o["id"] = info.id();
  o["pubkey"] = info.pubkey();
  o["file_id"] = info.file_id();
  boost::json::array leafs;
  for (const auto& l : info.leafs()) {
    boost::json::object leaf;
    leaf["path"] = l.path();
    leaf["file_id"] = l.file_id();
    leafs.push_back(std::move(leaf));
  }
  o["leafs"] = std::move(leafs);
  o["owner_id"] = info.owner_id();
  o["device_id"] = info.device_id();
  return boost::json::serialize(o);
}

class ReportSink::Service final : public proto::DoriService::Service {
 public:
  // With own_out the service takes over the stream and closes it; stdout is passed without
  // ownership and stays open.
  Service(Options options, std::FILE* out, bool own_out)
      : options_(std::move(options)), out_(out), own_out_(own_out) {
    behaviour_ = options_.behaviour;
  }
  ~Service() override {
    if (own_out_) std::fclose(out_);
  }

  grpc::Status UpdateCyfsInfo(grpc::ServerContext* ctx, const proto::CyfsInfo* request,
                              proto::CyfsInfoResp* reply) override {
    reload_control();
    const std::string line = report_json(*request);
    std::string status;
    std::string cause;
    std::uint64_t delay_ms;
    {
      // Counting, choosing and writing share one lock, so lines stay whole and appear in the order
      // the calls were counted. The flush lets a reader see the line before the answer arrives.
      std::lock_guard lock(mu_);
      const std::uint64_t n = count_++;
      ++calls_;
      // n counts from 0: with times = 2, n = 0 and 1 get the status and n = 2 gets "ok"; times = 0
      // gives "ok" from the start.
      status = !behaviour_.times || n < *behaviour_.times ? behaviour_.status : "ok";
      cause = behaviour_.cause;
      delay_ms = behaviour_.delay_ms;
      std::fwrite(line.data(), 1, line.size(), out_);
      std::fputc('\n', out_);
      std::fflush(out_);
    }
    PIN_LOG_INFO(kLogTarget, "report {} -> status {:?}", line, status);
    // A slow answer ends early when the caller gave up or the sink is stopping.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    // The wait runs outside the lock, so a delayed call does not hold up the others. The short
    // sleeps bound how late a cancel or a stop is noticed.
    while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled() && !stopping_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reply->set_status(status);
    reply->set_cause(cause);
    return grpc::Status::OK;
  }

  // Resets count_ but not calls_, so calls() stays a total over all behaviours.
  void set_behaviour(Behaviour b) {
    std::lock_guard lock(mu_);
    behaviour_ = std::move(b);
    count_ = 0;
  }
  std::uint64_t calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void stop() { stopping_ = true; }

 private:
  void reload_control() {
    if (options_.control_path.empty()) return;
    auto text = read_file(options_.control_path);
    if (!text) return;
    {
      // The lock must be released before set_behaviour(), which takes the same non-recursive
      // mutex.
      std::lock_guard lock(mu_);
      if (text == control_text_) return;
      // The text is remembered before it is parsed, so a malformed file is logged once and not on
      // every call; the current behaviour then stays.
      control_text_ = text;
    }
    auto b = parse_control(*text);
    if (!b) {
      PIN_LOG_ERROR(kLogTarget, "control file {}: {}", options_.control_path, b.error());
      return;
    }
    PIN_LOG_INFO(kLogTarget, "control file {} applied", options_.control_path);
    set_behaviour(std::move(b).value());
  }

  const Options options_;
  std::FILE* const out_;
  const bool own_out_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  Behaviour behaviour_;
  std::uint64_t count_ = 0;  // calls since the behaviour was set
  std::uint64_t calls_ = 0;  // all calls
  std::optional<std::string> control_text_;
};

common::Result<std::unique_ptr<ReportSink>, std::string> ReportSink::start(Options options) {
  std::FILE* out = stdout;
  const bool own = !options.out_path.empty();
  if (own) {
    out = std::fopen(options.out_path.c_str(), "a");
    if (!out) return common::unexpected("cannot open " + options.out_path + " for appending");
  }
  auto credentials = server_credentials(options);
  if (!credentials) return common::unexpected(std::move(credentials).error());
  std::unique_ptr<ReportSink> sink(new ReportSink());
  const std::string listen = options.listen;
  // From here the service owns the opened file, so a failed start below closes it when the sink is
  // destroyed.
  sink->service_ = std::make_unique<Service>(std::move(options), out, own);
  grpc::ServerBuilder builder;
  // gRPC binds with SO_REUSEPORT by default: a second sink on the port of a running one would
  // then start and share its reports. An address in use is refused instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(listen, credentials.value(), &sink->port_);
  builder.RegisterService(sink->service_.get());
  sink->server_ = builder.BuildAndStart();
  // gRPC leaves the port at 0 when the bind failed. After a successful start on port 0 it holds
  // the port that was picked.
  if (!sink->server_ || sink->port_ == 0) {
    return common::unexpected("cannot listen on " + listen);
  }
  return sink;
}

// The server goes before the service, because its threads call into service_.
ReportSink::~ReportSink() {
  shutdown();
  server_.reset();
}

void ReportSink::set_behaviour(Behaviour b) {
  service_->set_behaviour(std::move(b));
}

std::uint64_t ReportSink::calls() const {
  return service_->calls();
}

void ReportSink::wait() {
  if (server_) server_->Wait();
}

void ReportSink::shutdown() {
  // Only the first caller gets past exchange(); a later one returns at once, even if the first is
  // still waiting.
  if (!server_ || stopped_.exchange(true)) return;
  // Set before Shutdown() so that delayed answers leave their wait loop and need not use up the
  // grace period.
  service_->stop();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
}

}  // namespace report_sink
