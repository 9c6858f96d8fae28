/*
 * Turns the token file and report TLS settings of a node into the objects that use them, or only
 * lists what is wrong with them. load_security stops at the first error, while check_security goes
 * through both parts and collects the messages. Both skip a part that is not configured.
 */
#include "cli/security.h"

#include "logger/logger.h"
#include "metrics/node_metrics.h"

namespace cli {
namespace {

// The values are matched by position, so their order must follow that of TlsFiles.
prox_client::transfer::TlsFiles tls_files(const common::NodeConfig& node) {
  return {node.report_ca_file, node.report_cert_file, node.report_key_file,
          node.report_server_name};
}

}  // namespace

common::Result<Security, std::string> load_security(const common::NodeConfig& node) {
  Security security;
  if (!node.tokens_file.empty()) {
    auto watcher = auth::TokenWatcher::open(node.tokens_file, node.protect_probes);
    if (!watcher) return common::unexpected(std::move(watcher).error());
    security.tokens = std::move(watcher).value();
    metrics::node().enable_auth_failures();
  }
  if (node.report_tls) {
    auto tls = prox_client::transfer::load_tls(tls_files(node));
    if (!tls) return common::unexpected(std::move(tls).error());
    // Warnings are logged and do not make the load fail.
    for (const std::string& warning : tls->warnings)
      PIN_LOG_WARN("prox_client::transfer", "{}", warning);
    security.report = std::move(tls->security);
  }
  return security;
}

std::vector<std::string> check_security(const common::NodeConfig& node) {
  std::vector<std::string> problems;
  if (!node.tokens_file.empty()) {
    if (auto tokens = auth::read_token_file(node.tokens_file); !tokens)
      problems.push_back(tokens.error());
  }
  if (node.report_tls) {
    if (auto tls = prox_client::transfer::load_tls(tls_files(node)); !tls)
      problems.push_back(tls.error());
  }
  return problems;
}

}  // namespace cli
