// The HTTP node: the route table of the endpoints on top of the HTTP server.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/token_set.h"
#include "common/config.h"
#include "common/result.h"
#include "engine/http_server.h"
#include "engine/serve_error.h"
#include "runtime/listener_handle.h"

namespace engine {

struct HttpNodeConf {
  explicit HttpNodeConf(std::string address_) : address(std::move(address_)) {}
  std::string address;  // the listen address exactly as configured
  // Who may command the node; absent: anyone who reaches it.
  std::shared_ptr<auth::AccessControl> access;
  // The permissions of a Unix socket it listens on; absent: what the umask gives.
  std::optional<std::uint32_t> socket_mode;
};

// The node's shared state, read-only after construction.
struct HttpNodeImpl {
  HttpNodeConf conf;
  std::shared_ptr<runtime::ListenerHandle> listener;
  common::Config config;
};

// What start-up hooks into serving; every member is optional.
struct ServeHooks {
  // Called once every listener is bound, before the first connection is accepted.
  std::function<void()> listening;
  // Awaited on handle()'s executor while the node serves. When it completes, the node stops
  // gracefully: no new connection is accepted, connections waiting for a request are closed, and
  // the requests in hand are answered (with "connection: close") for at most `drain_time`; then
  // handle() returns.
  std::function<boost::asio::awaitable<void>()> stop;
  std::chrono::milliseconds drain_time{5000};
  // After such a stop: the connections closed before their reply because time ran out.
  std::function<void(std::size_t cut_short)> drained;
};

// A shared handle on one HttpNodeImpl; copies share it.
class HttpNode {
 public:
  static boost::asio::awaitable<HttpNode> create(HttpNodeConf conf,
                                                 std::shared_ptr<runtime::ListenerHandle> listener,
                                                 common::Config config);

  // Prints the listen address on standard output, binds every listener it names and serves GET
  // "/ping", POST "/pin/*object", DELETE "/pin", GET "/pins", GET "/pins/*request_id" and GET
  // "/metrics", each behind access control when the configuration has it. A listener reachable
  // from other hosts without access control gets a warning. Returns only when serving ends:
  // with an error (status 400 and the I/O error) when the address cannot be parsed or bound,
  // with success after a graceful stop.
  boost::asio::awaitable<common::Result<void, ServeError>> handle(ServerLimits limits = {},
                                                                  ServeHooks hooks = {}) const;

  const HttpNodeImpl& impl() const { return *impl_; }

 private:
  explicit HttpNode(std::shared_ptr<const HttpNodeImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const HttpNodeImpl> impl_;
};

// The request handler that routes to the endpoints (exposed for tests).
std::shared_ptr<RequestHandler> make_node_handler(const HttpNode& node);

// Turns the listen address into endpoints: a socket address resolves to every address it
// names; otherwise it is read as a listener URL and its host resolved.
boost::asio::awaitable<common::Result<std::vector<ListenEndpoint>, IoError>> resolve_listeners(
    std::string_view address);

}  // namespace engine
