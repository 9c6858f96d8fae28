// stack-sim: the stand-in object stack (see --help and stack-sim/README.md).
#include <cstdio>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "stack-sim/sim.h"

// Starts the simulator from its command line and blocks until it ends, exiting with 2 for bad
// arguments and 1 for a failed start. The address line is flushed before wait(), since piped
// output is buffered and a reader would otherwise not see it.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  bool help = false;
  auto options = stack_sim::parse_args(args, &help);
  if (help) {
    std::fputs(stack_sim::usage().c_str(), stdout);
    return 0;
  }
  if (!options) {
    std::fprintf(stderr, "stack-sim: %s\n\n%s", options.error().c_str(),
                 stack_sim::usage().c_str());
    return 2;
  }
  logger::setup_with_default("warn");
  auto sim = stack_sim::Sim::start(options.value());
  if (!sim) {
    std::fprintf(stderr, "stack-sim: %s\n", sim.error().to_string().c_str());
    return 1;
  }
  std::printf("listening on %s\n", sim.value()->address().c_str());
  std::fflush(stdout);
  sim.value()->wait();
  return 0;
}
