#include "runtime/listener_handle.h"

#include <chrono>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "common/timing.h"
#include "logger/logger.h"
#include "stack/obj_id.h"

namespace runtime {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "runtime::listener_handle";
constexpr const char* kVersion = "1.0.1";

// Text in double quotes with quotes, backslashes and control characters escaped, as the log
// lines show ids.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

ListenerHandle::ListenerHandle(common::Config config, std::shared_ptr<PinCyfsTask> pin_task)
    : config_(std::move(config)), pin_task_(std::move(pin_task)) {}

asio::awaitable<common::Result<std::shared_ptr<ListenerHandle>, ListenerHandle::Error>>
ListenerHandle::create(common::Config config) {
  auto executor = co_await asio::this_coro::executor;
  auto shared_config = std::make_shared<const common::Config>(config);
  auto pin_task = std::make_shared<PinCyfsTask>(shared_config, executor);
  co_return std::make_shared<ListenerHandle>(std::move(config), std::move(pin_task));
}

asio::awaitable<common::PacketRes> ListenerHandle::publish(std::string_view id,
                                                           std::string_view bucket,
                                                           std::string_view object,
                                                           common::Pubkey pubkey) {
  PinTask task{std::string(id),
               std::string(object),
               std::string(bucket),
               0,
               std::chrono::system_clock::now(),
               pubkey};
  common::PacketRes res{pubkey.to_string(), task.object, "", false,
                        "now add pin into async task queue"};
  co_await pin_task_->store().insert_pin_task(std::move(task));
  co_return res;
}

asio::awaitable<common::Result<std::string, ListenerHandle::Error>> ListenerHandle::delete_(
    std::string file_id) {
  if (!config_.support_cyfs) co_return common::unexpected(Error::cyfs_not_supported());
  if (file_id.empty()) co_return common::unexpected(Error::invalid_params(file_id));
  auto obj_id = stack::ObjId::from_base58(file_id);
  if (!obj_id) {
    PIN_LOG_ERROR(kTarget, "object serialize failed with file id{}", quoted(file_id));
    co_return file_id;
  }

  // Object-stack branch: opening the stack with the configured timeout and removing the record
  // go here. Until the stack connection exists, the stack counts as unreachable.
  PIN_LOG_ERROR(kTarget, "not found object with file id{}", quoted(obj_id->to_base58()));
  co_return common::unexpected(Error::connect_cyfs(config_.device_id));
}

asio::awaitable<common::PongState> ListenerHandle::ping() {
  common::PongState state;
  state.date = std::to_string(common::unix_millis_now());
  state.version = kVersion;
  if (!config_.support_cyfs) {
    state.pong = true;
    state.cyfs = false;
    state.cause = "cyfs not support";
    co_return state;
  }

  // Object-stack branch: opening the stack with a 2 s online wait and reading its statistics go
  // here. Until the stack connection exists, the stack counts as unreachable.
  state.pong = true;
  state.cyfs = false;
  state.cause = "cyfs not connected";
  co_return state;
}

}  // namespace runtime
