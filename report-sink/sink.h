// Stand-in reporting service: a gRPC server of DoriService that records every report as one
// JSON line and answers with a status that tests can choose, also while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "prox_client/pb/dori.pb.h"

namespace grpc {
class Server;
}

namespace report_sink {

// How the sink answers.
struct Behaviour {
  std::string status = "ok";           // status of the first `times` calls, then "ok"
  std::optional<std::uint64_t> times;  // absent: every call
  std::uint64_t delay_ms = 0;          // wait before answering
  std::string cause;                   // cause sent with every answer
  bool operator==(const Behaviour&) const = default;
};

struct Options {
  std::string listen = "127.0.0.1:9090";
  std::string out_path;      // empty: standard output
  std::string control_path;  // empty: no run-time control
  Behaviour behaviour;
  // TLS: the sink's certificate and key (PEM files, both or neither), and the CA whose client
  // certificates it requires (mutual TLS; empty: no client certificate asked for).
  std::string tls_cert;
  std::string tls_key;
  std::string tls_client_ca;
};

// Parses the command line; the error is a message for the user. `help` is set for --help.
common::Result<Options, std::string> parse_args(const std::vector<std::string>& args, bool* help);
std::string usage();

// Reads the control file's text: "key=value" lines (status, times, delay_ms, cause); blank lines
// and lines starting with '#' are skipped. Keys that are absent take their defaults.
common::Result<Behaviour, std::string> parse_control(std::string_view text);

// The JSON line recorded for one report (without the newline).
std::string report_json(const proto::CyfsInfo& info);

class ReportSink {
 public:
  // Binds and starts serving on background threads.
  static common::Result<std::unique_ptr<ReportSink>, std::string> start(Options options);
  ~ReportSink();

  int port() const { return port_; }
  // Replaces the behaviour and restarts its call count.
  void set_behaviour(Behaviour b);
  std::uint64_t calls() const;
  // Blocks until shutdown() is called from another thread.
  void wait();
  // Stops serving; calls in flight get up to one second. Safe to call more than once.
  void shutdown();

  class Service;

 private:
  ReportSink() = default;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<bool> stopped_{false};
  int port_ = 0;
};

}  // namespace report_sink
