// What --check-config asks of the node besides reading the configuration: the settings that
// start-up would otherwise refuse only once it got to them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/node_config.h"

namespace node {

// Checks of the listen address and of the reporting endpoint: each says what is wrong, with the
// texts start-up would use, or nothing.
std::vector<std::function<std::optional<std::string>(const common::Config&)>> config_checks();

// Checks of the files the [node] table names: the tokens file and the reporting channel's TLS
// material, read as start-up would read them. Every problem, one line each.
std::vector<std::string> node_table_checks(const common::NodeConfig& node);

}  // namespace node
