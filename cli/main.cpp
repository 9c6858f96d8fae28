// pin-node: reads the command line (cli/options.h) and the configuration (./config.toml, or the
// file named by --config), runs the node (node/node.h) until it is stopped, and ends with its
// exit status. `pin-node token ...` manages the tokens file instead (cli/token_command.h).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config_file.h"
#include "cli/options.h"
#include "cli/token_command.h"
#include "common/node_config.h"
#include "node/config_checks.h"
#include "node/node.h"

namespace {

// Prints what is to be printed before exiting and gives the exit status.
int finish(const cli::Exit& exit) {
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  return exit.code;
}

int finish(const node::Failure& failure) {
  return finish(cli::Exit{failure.status, failure.text, ""});
}

// What --check-config checks besides the nine settings: the [node] table, and what start-up
// would refuse only once it got to it.
cli::CheckExtras check_extras() {
  cli::CheckExtras extras;
  extras.node_table = [](std::string_view text)
      -> common::Result<std::vector<std::string>, std::vector<std::string>> {
    auto node = common::NodeConfig::parse(text);
    if (!node) return common::unexpected(std::move(node).error());
    // The tokens file and the TLS material, as start-up would read them.
    if (auto problems = node::node_table_checks(*node); !problems.empty())
      return common::unexpected(std::move(problems));
    return cli::node_config_lines(*node);
  };
  extras.checks = node::config_checks();
  return extras;
}

// Runs the node with the configuration at `path` until it stops: its exit status.
int run(const std::string& path) {
  auto config = cli::load_run_config(path);
  if (!config) return finish(config.error());
  (void)finish(cli::Exit{0, config->notice, ""});
  node::Node node(std::move(config->settings));
  auto started = node.start();
  if (!started) return finish(started.error());
  auto deadline = node.wait();
  if (!deadline) return finish(deadline.error());
  node.finish(*deadline);
  return 0;
}

// What the command line asks for that needs no running node (a usage error, --help, --version,
// --check-config, the token command): its answer. Otherwise nothing, and the configuration file
// the node runs with.
std::optional<cli::Exit> answer_without_node(int argc, char** argv, std::string& config_path) {
  if (argc > 1 && std::string_view(argv[1]) == "token") {
    const std::vector<std::string_view> args(argv + 2, argv + argc);
    return cli::token_command(args);
  }
  auto command = cli::parse_options(argc, argv);
  if (!command) return cli::usage_error(command.error());
  if (command->action != cli::Action::Run) return cli::answer(*command, check_extras());
  config_path = command->config_path;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard output or error that went away (a log shipper restarting, a pipe that
  // ended) must not end the node: the write fails with EPIPE and the line is dropped instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::string config_path;
  if (auto answer = answer_without_node(argc, argv, config_path)) return finish(*answer);
  // Threads of the node may still run (a pin attempt, a report call, gRPC's own): the process
  // ends here without waiting for them or destroying what they use.
  const int status = run(config_path);
  std::fflush(stdout);
  std::_Exit(status);
}
