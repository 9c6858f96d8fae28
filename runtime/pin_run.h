// One run of a pin in progress, carried from one attempt to the next: the pin as the worker took
// it from the journal, the task it runs and the run's retry policy, whose elapsed time counts
// from the start of the run. Between two attempts it waits in the worker group (see
// WorkerGroup::schedule), not in a worker.
#pragma once

#include <memory>
#include <string>

#include "common/backoff.h"
#include "common/pin_progress.h"
#include "journal/types.h"
#include "runtime/pin_task.h"

namespace runtime {

struct PinRun {
  journal::QueuedPin pin;
  PinTask task;
  common::ExponentialBackoff policy;
  std::string path;  // the pinned path: two runs of one path never run at once
  // How far the attempt that runs has come; made when the run begins, so its time counts from
  // there across the run's attempts.
  std::shared_ptr<common::PinProgress> progress;
};

}  // namespace runtime
