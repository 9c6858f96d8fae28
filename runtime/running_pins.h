// The progress of the pins whose attempt runs now, by request id: the pin workers add a pin when
// its attempt starts and take it out when the attempt ended; the status reads, on other threads,
// add what they find here to the journal's records. Only pins of a running attempt are here (a
// handful: one per worker), so a pin waiting for its next attempt shows no progress.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "common/pin_progress.h"
#include "journal/request_id.h"
#include "journal/types.h"

namespace runtime {

class RunningPins {
 public:
  void add(const journal::RequestId& id, std::shared_ptr<const common::PinProgress> progress);
  void remove(const journal::RequestId& id);
  bool empty() const;
  // Sets the progress of every record that is pinning and runs here; the others keep none.
  void fill(std::span<journal::PinRecord> records) const;

 private:
  mutable std::mutex mutex_;  // guards running_; held for look-ups only
  std::map<journal::RequestId, std::shared_ptr<const common::PinProgress>> running_;
};

}  // namespace runtime
