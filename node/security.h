// What start-up makes of the security settings of the [node] table: the token set and its
// watcher (access control), and the TLS of the reporting channel. Both are read before anything
// listens, so a file that cannot be used stops start-up with one line.
#pragma once

#include <memory>
#include <string>

#include "auth/token_watcher.h"
#include "common/node_config.h"
#include "common/result.h"
#include "prox_client/channel_security.h"

namespace node {

struct Security {
  // With tokens_file: the watcher that keeps the token set up to date (not started yet).
  std::unique_ptr<auth::TokenWatcher> tokens;
  prox_client::transfer::ChannelSecurity report;
};

// Loads the tokens file and the TLS material (warnings, such as a key file every user may read,
// are logged). The error is one line naming the setting and the problem.
common::Result<Security, std::string> load_security(const common::NodeConfig& node);

// The reporting channel's TLS files as the [node] table names them.
prox_client::transfer::TlsFiles report_tls_files(const common::NodeConfig& node);

}  // namespace node
