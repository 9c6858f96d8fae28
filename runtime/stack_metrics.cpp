/*
 * Turns what the stack client reports into the node's metrics: StackMetrics maps the operation and
 * the outcome to their metric enums and passes them on with the time taken. Both mappings are
 * switches whose last case breaks to the return after the switch. The observer has no fields of
 * its own, so the one instance handed out by stack_metrics can serve many handles.
 */
#include "runtime/stack_metrics.h"

namespace runtime {

namespace {

// Without a default label the compiler can warn when an enumerator has no case; a value that
// matches none would be counted as Unreachable.
metrics::StackOutcome metric_outcome(stack::ExchangeOutcome outcome) {
  switch (outcome) {
    case stack::ExchangeOutcome::Ok:
      return metrics::StackOutcome::Ok;
    case stack::ExchangeOutcome::Error:
      return metrics::StackOutcome::Error;
    case stack::ExchangeOutcome::Timeout:
      return metrics::StackOutcome::Timeout;
    case stack::ExchangeOutcome::Unreachable:
      break;
  }
  return metrics::StackOutcome::Unreachable;
}

class StackMetrics final : public stack::ClientObserver {
 public:
  // The stack counts as reachable once it answered (even with an error), and as unreachable when
  // it could not be connected to; a time-out says neither.
  void exchanged(stack::Operation operation, stack::ExchangeOutcome outcome,
                 std::chrono::steady_clock::duration took) noexcept override {
    auto& m = metrics::node();
    m.stack_request(metric_operation(operation), metric_outcome(outcome),
                    std::chrono::duration<double>(took).count());
    // A Timeout matches neither branch, so the metric keeps its last value: after an Ok and then a
    // Timeout it still reads reachable.
    if (outcome == stack::ExchangeOutcome::Ok || outcome == stack::ExchangeOutcome::Error)
      m.set_stack_reachable(true);
    else if (outcome == stack::ExchangeOutcome::Unreachable)
      m.set_stack_reachable(false);
  }
  void environment_opened() noexcept override { metrics::node().stack_environment_opened(); }
  void environment_closed() noexcept override { metrics::node().stack_environment_closed(); }
};

}  // namespace

const std::shared_ptr<stack::ClientObserver>& stack_metrics() {
  // Built once, on the first call, even when several threads arrive together; later calls return a
  // reference to the same pointer.
  static const std::shared_ptr<stack::ClientObserver> observer = std::make_shared<StackMetrics>();
  return observer;
}

// List shares its result with any value that matches no case, so an operation added without a case
// here would be counted as List.
metrics::StackOperation metric_operation(stack::Operation operation) {
  using metrics::StackOperation;
  switch (operation) {
    case stack::Operation::GetDevice:
      return StackOperation::GetDevice;
    case stack::Operation::GetObject:
      return StackOperation::GetObject;
    case stack::Operation::PutObject:
      return StackOperation::PutObject;
    case stack::Operation::DeleteObject:
      return StackOperation::DeleteObject;
    case stack::Operation::ResolveOod:
      return StackOperation::ResolveOod;
    case stack::Operation::NocStat:
      return StackOperation::NocStat;
    case stack::Operation::PublishFile:
      return StackOperation::PublishFile;
    case stack::Operation::CreateOpEnv:
      return StackOperation::CreateOpEnv;
    case stack::Operation::GetByPath:
      return StackOperation::GetByPath;
    case stack::Operation::SetWithPath:
      return StackOperation::SetWithPath;
    case stack::Operation::RemoveWithPath:
      return StackOperation::RemoveWithPath;
    case stack::Operation::Commit:
      return StackOperation::Commit;
    case stack::Operation::Abort:
      return StackOperation::Abort;
    case stack::Operation::Load:
      return StackOperation::Load;
    case stack::Operation::List:
      break;
  }
  return StackOperation::List;
}

}  // namespace runtime
