// Reading the configuration file.
#pragma once

#include <string>

#include "cli/options.h"
#include "common/result.h"
#include "node/settings.h"

namespace cli {

// The whole file as UTF-8 text, or why it cannot be had (a directory, unreadable, not UTF-8):
// the OS error text, or "stream did not contain valid UTF-8".
common::Result<std::string, std::string> read_config_text(const char* path);

// The configuration of a run and what to print before the node starts: an "eeee" line when the
// nine settings could not be read as such (the node then runs with all their defaults), else
// nothing.
struct RunConfig {
  node::Settings settings;
  std::string notice;
};

// Reads the configuration file for a run: the nine settings and the [node] table. A file that is
// missing or cannot be read, or a bad [node] value (one line per bad key, after the "eeee" line
// if there is one), ends start-up here, before anything listens: the exit, status 1, with its
// lines for standard output.
common::Result<RunConfig, Exit> load_run_config(const std::string& path);

}  // namespace cli
