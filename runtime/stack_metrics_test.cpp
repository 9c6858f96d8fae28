/*
 * Checks that metric_operation followed by metrics::label turns each listed operation into its
 * expected text, so that a swapped case in the switch shows up as a wrong label.
 */
#include "runtime/stack_metrics.h"

#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace runtime {
namespace {

TEST(StackMetrics, EachOperationCountsUnderItsOwnLabel) {
  using stack::Operation;
  // The table is written by hand: a new operation is tested only once it has a row here.
  const std::pair<Operation, std::string_view> cases[] = {
      {Operation::GetDevice, "get_device"},
      {Operation::GetObject, "get_object"},
      {Operation::PutObject, "put_object"},
      {Operation::DeleteObject, "delete_object"},
      {Operation::ResolveOod, "resolve_ood"},
      {Operation::NocStat, "noc_stat"},
      {Operation::PublishFile, "publish_file"},
      {Operation::CreateOpEnv, "create_op_env"},
      {Operation::GetByPath, "get_by_path"},
      {Operation::SetWithPath, "set_with_path"},
      {Operation::RemoveWithPath, "remove_with_path"},
      {Operation::Commit, "commit"},
      {Operation::Abort, "abort"},
      {Operation::Load, "load"},
      {Operation::List, "list"},
  };
  for (const auto& [operation, label] : cases)
    EXPECT_EQ(metrics::label(metric_operation(operation)), label);
}

}  // namespace
}  // namespace runtime
