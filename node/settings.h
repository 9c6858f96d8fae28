// What the node is built from.
#pragma once

#include "common/config.h"
#include "common/node_config.h"

namespace node {

// The nine settings, with device_id and owner_id as configured, and the [node] table.
struct Settings {
  common::Config config;
  common::NodeConfig node;
};

}  // namespace node
