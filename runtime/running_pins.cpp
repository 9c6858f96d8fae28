/*
 * Keeps a mutex-guarded map from request id to the shared progress of its attempt, so that readers
 * can copy snapshots into journal records while workers add and remove entries.
 */
#include "runtime/running_pins.h"

#include <utility>

namespace runtime {

void RunningPins::add(const journal::RequestId& id,
                      std::shared_ptr<const common::PinProgress> progress) {
  const std::lock_guard lock(mutex_);
  running_.insert_or_assign(id, std::move(progress));
}

void RunningPins::remove(const journal::RequestId& id) {
  const std::lock_guard lock(mutex_);
  running_.erase(id);
}

bool RunningPins::empty() const {
  const std::lock_guard lock(mutex_);
  return running_.empty();
}

void RunningPins::fill(std::span<journal::PinRecord> records) const {
  // One reading of the clock serves the whole call, so the snapshots of all records are taken for
  // the same moment.
  const auto now = common::PinProgress::Clock::now();
  const std::lock_guard lock(mutex_);
  if (running_.empty()) return;
  for (journal::PinRecord& record : records) {
    if (record.state != journal::PinState::pinning) continue;
    const auto it = running_.find(record.request_id);
    if (it != running_.end()) record.progress = it->second->snapshot(now);
  }
}

}  // namespace runtime
