// The facade between the HTTP handlers and the pin runtime: queue a pin, delete a pinned
// object, report the object stack's status.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/config.h"
#include "common/meta.h"
#include "common/pubkey.h"
#include "common/result.h"
#include "runtime/error.h"
#include "runtime/pin_task.h"

namespace runtime {

class ListenerHandle {
 public:
  using Error = listener_handle::Error;

  // Builds the runtime on the calling coroutine's executor: the shared configuration and the
  // pin task queue. Fails only when a background component cannot be built.
  static boost::asio::awaitable<common::Result<std::shared_ptr<ListenerHandle>, Error>> create(
      common::Config config);

  // Queues a pin and answers at once; never fails. The texts are copied before the first
  // suspension, so they need to live only until the call is awaited.
  boost::asio::awaitable<common::PacketRes> publish(std::string_view id, std::string_view bucket,
                                                    std::string_view object, common::Pubkey pubkey);

  // Removes one pinned object, named by its object id text. Succeeds with that text even when
  // the id does not parse or the stack refuses the removal (both only logged).
  boost::asio::awaitable<common::Result<std::string, Error>> delete_(std::string file_id);

  // The stack's status; never fails (troubles are reported inside the PongState).
  boost::asio::awaitable<common::PongState> ping();

  const common::Config& config() const { return config_; }
  const std::shared_ptr<PinCyfsTask>& pin_task() const { return pin_task_; }

  ListenerHandle(common::Config config, std::shared_ptr<PinCyfsTask> pin_task);

 private:
  common::Config config_;
  std::shared_ptr<PinCyfsTask> pin_task_;
};

}  // namespace runtime
