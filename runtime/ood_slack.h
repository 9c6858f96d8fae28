// Opening handles on the local object stack. Nothing keeps one open for the whole process: each
// user opens a fresh VOODApp when it needs one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/backoff_asio.h"
#include "common/config.h"
#include "ood_storage/ood_cli.h"
#include "stack/client.h"

namespace runtime {

struct StackConnectOptions {
  stack::StackClient::Options client;  // the endpoint and the client's time-outs
  ood_storage::AppOptions app;         // the walk's requests in flight, the allowed roots
  // Pause between two opens of connect_cyfs.
  std::chrono::milliseconds retry_pause{10000};
  // Where the operator line of a failed open goes; standard output when empty.
  std::function<void(std::string_view)> print;
};

class CyfsStack {
 public:
  // Opens a VOODApp on the calling coroutine's executor. The open suspends the coroutine (it
  // never holds an executor thread) for as long as the online wait allows. On failure it prints
  // "connect error <error>\n" and returns nothing.
  static boost::asio::awaitable<std::optional<ood_storage::VOODApp>> create(
      std::shared_ptr<const common::Config> config);
  static boost::asio::awaitable<std::optional<ood_storage::VOODApp>> create(
      std::shared_ptr<const common::Config> config, StackConnectOptions options);
};

// Opens until an open succeeds, awaiting `pause` (with options.retry_pause) after each failed
// one: common::timer_sleep pauses on a timer, without limit. Nothing when a pause returned false
// (the caller is stopping). `pause` is kept by value: a stop may leave this task running after
// its caller ended.
boost::asio::awaitable<std::optional<ood_storage::VOODApp>> connect_cyfs(
    std::shared_ptr<const common::Config> config, StackConnectOptions options,
    common::AsyncSleep pause);

}  // namespace runtime
