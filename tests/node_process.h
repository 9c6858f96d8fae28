// One pin-node process of an end-to-end test, in a temporary working directory of its own, with
// its standard output and error in the files "stdout" and "stderr" there; killed when it goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

#ifndef PIN_NODE_BINARY
#error "PIN_NODE_BINARY must name the pin-node executable"
#endif

namespace node_test {

class NodeProcess {
 public:
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Writes `text` as the file `name` below the working directory.
  void write(const std::string& name, const std::string& text) const {
    test_support::write_file(dir() / name, text);
  }
  void write_config(const std::string& text) const { write("config.toml", text); }

  // Starts pin-node with `args` in the working directory, without the test's PIN_LOG. `launch`
  // adds to that: the environment, descriptors for the output instead of the files, limits, an
  // unprivileged user.
  void start(const std::vector<std::string>& args = {}, test_support::Launch launch = {}) {
    launch.dir = dir();
    launch.out = dir() / "stdout";
    launch.err = dir() / "stderr";
    launch.unset_env.push_back("PIN_LOG");
    launch.argv0 = "pin-node";
    process_.start(PIN_NODE_BINARY, args, launch);
  }

  // The exit status, or nothing when the node still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return process_.wait_exit(limit);
  }
  bool running() { return process_.running(); }
  pid_t pid() const { return process_.pid(); }
  std::string out() const { return test_support::read_file(dir() / "stdout"); }
  std::string err() const { return test_support::read_file(dir() / "stderr"); }

 private:
  test_support::TempDir dir_{"pin_node_e2e"};
  test_support::ChildProcess process_;  // after dir_: killed before the folder goes
};

}  // namespace node_test
