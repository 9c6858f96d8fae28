/*
 * Turns the [node] settings into the token watcher and the reporting channel's TLS, each only when
 * its setting asks for it, and returns the first load error without trying the rest.
 */
#include "node/security.h"

#include "logger/logger.h"
#include "metrics/node_metrics.h"

namespace node {

// The values go in by position, so their order must stay the one TlsFiles takes them in.
prox_client::transfer::TlsFiles report_tls_files(const common::NodeConfig& node) {
  return {node.report_ca_file, node.report_cert_file, node.report_key_file,
          node.report_server_name};
}

common::Result<Security, std::string> load_security(const common::NodeConfig& node) {
  Security security;
  if (!node.tokens_file.empty()) {
    auto watcher = auth::TokenWatcher::open(node.tokens_file, node.protect_probes);
    if (!watcher) return common::unexpected(std::move(watcher).error());
    security.tokens = std::move(watcher).value();
    metrics::node().enable_auth_failures();
  }
  if (node.report_tls) {
    auto tls = prox_client::transfer::load_tls(report_tls_files(node));
    if (!tls) return common::unexpected(std::move(tls).error());
    for (const std::string& warning : tls->warnings)
      PIN_LOG_WARN("prox_client::transfer", "{}", warning);
    security.report = std::move(tls->security);
  }
  return security;
}

}  // namespace node
