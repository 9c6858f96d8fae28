// The whole stand-in stack in one object: store, root state, device, HTTP server and its
// threads. main() parses the command line and runs one; tests start one in-process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "stack-sim/service.h"

namespace stack_sim {

struct Options {
  std::string host = "127.0.0.1";  // loopback unless asked otherwise
  std::uint16_t port = 1318;
  std::filesystem::path data_dir = "./stack-sim-data";
  std::optional<std::filesystem::path> desc_dir;
  std::optional<stack::ObjId> owner;  // absent: the node's default people id
  std::optional<std::filesystem::path> port_file;
  std::optional<std::filesystem::path> publish_root;
  unsigned threads = 0;  // 0: one per hardware thread, at least 2
};

// Parses the arguments after the program name. `help` is set for --help / -h.
common::Result<Options, std::string> parse_args(std::span<const std::string> args, bool* help);
std::string usage();

class Sim {
 public:
  // Opens the store, loads or creates the device (and writes the desc files), binds and starts
  // serving on background threads.
  static stack::StackResult<std::unique_ptr<Sim>> start(const Options& options);
  ~Sim();

  std::uint16_t port() const;
  // "host:port" as bound, IPv6 hosts in brackets.
  std::string address() const;
  Service& service();
  Store& store();
  // Blocks until stop() is called or SIGINT / SIGTERM arrives.
  void wait();
  void stop();

 private:
  struct Impl;
  explicit Sim(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace stack_sim
