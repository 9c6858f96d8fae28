// Development and test overrides from the environment: not part of the configuration, never
// needed in production, where the object stack is the local one.
//   PIN_NODE_STACK_ENDPOINT   object-stack endpoint instead of http://127.0.0.1:1318
//   PIN_NODE_STACK_RETRY_MS   pause of the pin worker between two failed opens of the stack
//                             instead of 10000
//   PIN_NODE_DESC_DIR         folder of device.desc and device.sec instead of /cyfs/etc/desc
#pragma once

#include <filesystem>

#include "common/result.h"
#include "node/failure.h"
#include "runtime/ood_slack.h"

namespace node {

// PIN_NODE_DESC_DIR; empty when unset.
std::filesystem::path desc_dir_override();

// How the runtime reaches the object stack, with PIN_NODE_STACK_ENDPOINT and
// PIN_NODE_STACK_RETRY_MS applied; the failure when the pause is not a number.
common::Result<runtime::StackConnectOptions, Failure> stack_overrides();

}  // namespace node
