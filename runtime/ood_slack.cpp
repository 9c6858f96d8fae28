/*
 * Opens a VOODApp on the object stack, either once (CyfsStack::create) or repeatedly with a pause
 * after each failure (connect_cyfs). Each open records in the node metrics whether the stack was
 * reached, and a failed one also hands one line to the print sink before it returns nothing.
 */
#include "runtime/ood_slack.h"

#include <cstdio>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "metrics/node_metrics.h"

namespace runtime {

namespace {

void print_stdout(std::string_view line) {
  // One write per line, so that concurrent opens do not interleave their lines.
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed at once, so the line is not held back when standard output is a pipe or a file.
  std::fflush(stdout);
}

}  // namespace

boost::asio::awaitable<std::optional<ood_storage::VOODApp>> CyfsStack::create(
    std::shared_ptr<const common::Config> config) {
  // A named default: g++ 12 destroys a braced temporary inside a co_await expression twice.
  StackConnectOptions defaults;
  co_return co_await create(std::move(config), std::move(defaults));
}

boost::asio::awaitable<std::optional<ood_storage::VOODApp>> CyfsStack::create(
    std::shared_ptr<const common::Config> config, StackConnectOptions options) {
  auto app = co_await ood_storage::VOODApp::create(
      std::move(config), co_await boost::asio::this_coro::executor, options.client, options.app);
  metrics::node().set_stack_reachable(app.has_value());
  if (!app) {
    auto print = options.print ? options.print : print_stdout;
    print("connect error " + app.error().to_string() + "\n");
    co_return std::nullopt;
  }
  co_return std::move(*app);
}

boost::asio::awaitable<std::optional<ood_storage::VOODApp>> connect_cyfs(
    std::shared_ptr<const common::Config> config, StackConnectOptions options,
    common::AsyncSleep pause) {
  for (;;) {
    // `config` and `options` are copied, not moved, because the next round needs them again.
    auto app = co_await CyfsStack::create(config, options);
    if (app) co_return std::move(app);
    if (!co_await pause(options.retry_pause)) co_return std::nullopt;
  }
}

}  // namespace runtime
