// The pin report queue: the pin worker holds the sender, the ProxHolder on the "prox" thread the
// receiver.
#pragma once

#include "common/meta.h"
#include "common/unbounded_queue.h"

namespace runtime {

using CyfsPinInfoSender = common::UnboundedSender<common::CyfsPinInfo>;
using CyfsPinInfoReceiver = common::UnboundedReceiver<common::CyfsPinInfo>;

}  // namespace runtime
