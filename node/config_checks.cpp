/*
 * Runs the same parsers and loaders on the configured values that start-up relies on, and keeps
 * only their error texts. The configuration checks are returned as separate functions for the
 * caller to run, while the [node] table checks run at once and return their problems as a list.
 */
#include "node/config_checks.h"

#include "auth/token_watcher.h"
#include "engine/listener_addr.h"
#include "node/security.h"
#include "prox_client/channel_security.h"
#include "prox_client/transfer.h"

namespace node {

std::vector<std::function<std::optional<std::string>(const common::Config&)>> config_checks() {
  std::vector<std::function<std::optional<std::string>(const common::Config&)>> checks;
  checks.push_back([](const common::Config& c) -> std::optional<std::string> {
    // A plain socket address is accepted here; only other forms have to parse as a listener URL.
    if (engine::socket_addr_form(c.bind_address)) return std::nullopt;
    auto url = engine::parse_listener_url(c.bind_address);
    if (url) return std::nullopt;
    return "bind_address \"" + c.bind_address + "\" cannot be used: " + url.error().to_string();
  });
  checks.push_back([](const common::Config& c) -> std::optional<std::string> {
    auto target = prox_client::transfer::channel_target(c.prox_endpoint);
    if (target) return std::nullopt;
    // Null when the error is of another kind, in which case the debug text is used.
    const auto* uri = target.error().get<prox_client::transfer::InvalidUri>();
    return "prox_endpoint \"" + c.prox_endpoint +
           "\" does not form a valid URI: " + (uri ? uri->reason : target.error().debug());
  });
  return checks;
}

std::vector<std::string> node_table_checks(const common::NodeConfig& node) {
  std::vector<std::string> problems;
  if (!node.tokens_file.empty()) {
    if (auto tokens = auth::read_token_file(node.tokens_file); !tokens)
      problems.push_back(tokens.error());
  }
  // Checked even when the tokens file failed, so one run reports both problems.
  if (node.report_tls) {
    if (auto tls = prox_client::transfer::load_tls(report_tls_files(node)); !tls)
      problems.push_back(tls.error());
  }
  return problems;
}

}  // namespace node
