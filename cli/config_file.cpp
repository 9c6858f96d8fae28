/*
 * Turns the configuration file into the settings of a run, or into the exit that ends start-up.
 * The same text goes through two parsers whose failures weigh differently: the first only leaves a
 * notice and default settings, the second is fatal.
 */
#include "cli/config_file.h"

#include <sys/stat.h>

#include "common/text_file.h"

namespace cli {

common::Result<std::string, std::string> read_config_text(const char* path) {
  return common::read_text_file(path);
}

common::Result<RunConfig, Exit> load_run_config(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return common::unexpected(Exit{1, "error: cannot find config file.\n", ""});
  auto text = read_config_text(path.c_str());
  if (!text)
    return common::unexpected(
        Exit{1, "error: cannot read config file: " + text.error() + "\n", ""});
  RunConfig run;
  auto parsed = common::Config::parse(*text);
  if (!parsed) {
    run.notice = "eeee" + parsed.error() + "\n";
  } else {
    run.settings.config = std::move(parsed).value();
  }
  auto node = common::NodeConfig::parse(*text);
  if (!node) {
    // Starts from the notice, since this exit replaces the RunConfig that would have carried it.
    std::string lines = run.notice;
    for (const std::string& problem : node.error()) lines += "error: " + problem + "\n";
    return common::unexpected(Exit{1, std::move(lines), ""});
  }
  run.settings.node = std::move(node).value();
  return run;
}

}  // namespace cli
