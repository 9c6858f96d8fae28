// The stack client's observer that the runtime hands every stack handle it opens: each exchange
// counts in pin_node_stack_requests_total and its duration histogram, and moves
// pin_node_stack_reachable; the environments held open are pin_node_stack_open_environments.
#pragma once

#include <memory>

#include "metrics/node_metrics.h"
#include "stack/client_observer.h"

namespace runtime {

// The process-wide observer over metrics::node().
const std::shared_ptr<stack::ClientObserver>& stack_metrics();

// The metrics' label of a stack operation.
metrics::StackOperation metric_operation(stack::Operation operation);

}  // namespace runtime
