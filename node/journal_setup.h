// Opening the node's pin journal at start-up, with the metrics that read from it.
#pragma once

#include <memory>

#include "common/node_config.h"
#include "common/result.h"
#include "journal/journal.h"
#include "node/failure.h"

namespace node {

// Opens the pin journal of the [node] settings and logs what it holds (target "journal"). When
// the default state folder cannot be used because the node has no right to it (a working
// directory it may not write, a read-only file system), a journal in memory stands in, with a
// warning: the node serves as a node without a journal would. A folder the operator named, one
// another node holds, and a journal that cannot be opened stop start-up instead: the failure is
// the one line to print. pin_node_journal_durable, pin_node_pins and pin_node_reports_pending
// read from the journal from then on.
common::Result<std::shared_ptr<journal::Journal>, Failure> open_journal(
    const common::NodeConfig& node);

}  // namespace node
