// report-sink: stand-in reporting service for development and tests (see --help).
#include <cstdio>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "report-sink/sink.h"

// Exits with 2 for a bad command line and with 1 when the sink cannot start, so a script can tell
// the two apart.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  bool help = false;
  auto options = report_sink::parse_args(args, &help);
  if (help) {
    std::fputs(report_sink::usage().c_str(), stdout);
    return 0;
  }
  if (!options) {
    std::fprintf(stderr, "report-sink: %s\n\n%s", options.error().c_str(),
                 report_sink::usage().c_str());
    return 2;
  }
  logger::setup_with_default("info");
  // Both strings are taken before the options are moved into start(). Cutting at the last colon
  // keeps a bracketed IPv6 host whole: "[::1]:0" gives "[::1]".
  const std::string listen = options.value().listen;
  const std::string host = listen.substr(0, listen.rfind(':'));
  auto sink = report_sink::ReportSink::start(std::move(options).value());
  if (!sink) {
    std::fprintf(stderr, "report-sink: %s\n", sink.error().c_str());
    return 1;
  }
  std::printf("report-sink listening on %s:%d\n", host.c_str(), sink.value()->port());
  // Without the flush a piped stdout could hold the line back while wait() blocks.
  std::fflush(stdout);
  sink.value()->wait();
  return 0;
}
