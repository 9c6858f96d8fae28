/*
 * Turns the configured listen address into endpoints, binds them all on one HttpServer and serves
 * requests until an error or a graceful stop. A request is matched against the route table,
 * authorized when access control is on, and passed to the endpoint of its route. The reply carries
 * its metrics route as an integer tag, which the handler turns back into a label when the request
 * is counted. A stop hook runs as a separate coroutine beside the serving one; the two share the
 * server and a one-slot channel that brings back the result of the drain.
 */
#include "engine/http_node.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/spawn.h"
#include "engine/access.h"
#include "engine/endpoints.h"
#include "engine/log_target.h"
#include "engine/router.h"
#include "engine/status_endpoints.h"
#include "logger/logger.h"
#include "metrics/node_metrics.h"

namespace engine {

namespace asio = boost::asio;
using common::unexpected;

namespace {

constexpr const char* kTarget = kHttpNodeTarget;

// The route label of a request's metrics: the route of its path (also when the method is not
// the route's), Unmatched for a path no route knows.
metrics::HttpRoute route_label(const RouteMatch& match) {
  if (match.outcome == RouteMatch::Outcome::NotFound) return metrics::HttpRoute::Unmatched;
  switch (match.route) {
    case RouteId::Ping:
      return metrics::HttpRoute::Ping;
    case RouteId::Pin:
      return metrics::HttpRoute::Pin;
    case RouteId::Delete:
      return metrics::HttpRoute::Unpin;
    case RouteId::PinList:
      return metrics::HttpRoute::PinList;
    case RouteId::PinStatus:
      return metrics::HttpRoute::PinStatus;
    case RouteId::Metrics:
      return metrics::HttpRoute::Metrics;
  }
  // The switch has no default, so a compiler's switch warning can point at a route added without a
  // label; a value outside the cases lands here.
  return metrics::HttpRoute::Unmatched;
}

// Holds no state of a single request: both members are set at construction and stay the same.
class NodeHandler final : public RequestHandler {
 public:
  explicit NodeHandler(HttpNode node)
      : node_(std::move(node)), access_(node_.impl().conf.access.get()) {}

  asio::awaitable<Reply> handle(const Request& request) override {
    const RouteMatch match = match_route(request.method, request.path);
    Reply reply;
    // Without access control no decision exists, so the endpoint gets a null `access` and
    // `reply.caller` is left as it was.
    if (access_ == nullptr) {
      reply = co_await answer(match, request, nullptr);
    } else {
      // Paths no route takes need no token; every request's log line names its caller.
      const std::optional<auth::Scope> need =
          match.outcome == RouteMatch::Outcome::Found
              ? needed_scope(match.route, access_->protect_probes())
              : std::nullopt;
      // Runs even when `need` is empty, because the decision also supplies the caller's name
      // below, for refused and admitted requests alike.
      const auth::Decision decision = auth::authorize(
          access_->tokens(), {request.authorization, request.authorization_fields}, need);
      if (decision.allowed()) {
        // `decision` lives in this coroutine's frame, so the pointer stays valid while the answer
        // is awaited here.
        reply = co_await answer(match, request, &decision);
      } else {
        reply = refusal(decision);
      }
      // Set after both branches, since each assigns a whole Reply and would overwrite an earlier
      // value; the same holds for the tag.
      reply.caller = auth::log_name(decision);
    }
    reply.tag = static_cast<int>(route_label(match));
    co_return reply;
  }

  // Counts the request in pin_node_http_requests_total and its duration histogram: atomic adds
  // on series registered at start, no lock.
  void answered(int tag, unsigned status,
                std::chrono::steady_clock::duration took) noexcept override {
    // The tag arrives as a plain int, so its range is checked before the cast: -1 or kRoutes
    // itself counts as Unmatched.
    const auto route = tag >= 0 && tag < static_cast<int>(metrics::NodeMetrics::kRoutes)
                           ? static_cast<metrics::HttpRoute>(tag)
                           : metrics::HttpRoute::Unmatched;
    // The histogram gets fractional seconds: 250 ms becomes 0.25.
    metrics::node().http_request(route, status, std::chrono::duration<double>(took).count());
  }

 private:
  // `access`: the decision that let the request in, when access control is on.
  asio::awaitable<Reply> answer(const RouteMatch& match, const Request& request,
                                const auth::Decision* access) {
    // `match` and `request` are references into the caller's data. They hold because handle()
    // awaits this coroutine directly; spawned detached, it could outlive them.
    if (match.outcome == RouteMatch::Outcome::NotFound) co_return Reply{404, {}, {}};
    if (match.outcome == RouteMatch::Outcome::MethodNotAllowed) co_return Reply{405, {}, {}};
    HttpNode node = node_;  // each request holds the node for as long as it runs
    const HttpNodeImpl& impl = node.impl();
    switch (match.route) {
      case RouteId::Ping:
        co_return co_await ping_endpoint(*impl.listener);
      case RouteId::Pin:
        co_return co_await pin_endpoint(*impl.listener, impl.config, match.capture, request.query,
                                        access);
      case RouteId::Delete:
        co_return co_await delete_endpoint(*impl.listener, request.query);
      case RouteId::PinList:
        co_return co_await pin_list_endpoint(*impl.listener, request.query);
      case RouteId::PinStatus:
        co_return co_await pin_status_endpoint(*impl.listener, match.capture);
      case RouteId::Metrics:
        co_return metrics_endpoint();
    }
    co_return Reply{404, {}, {}};
  }

  // Must stay declared before `access_`: members initialise in declaration order, and `access_` is
  // read through `node_` because the constructor's parameter has been moved from by then. Holding
  // the node also keeps the raw pointer below valid.
  HttpNode node_;
  auth::AccessControl* const access_;  // owned by the node's configuration
};

asio::awaitable<common::Result<std::vector<ListenEndpoint>, IoError>> resolve(
    const std::string& host, std::uint16_t port) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple delivers a failed lookup as `ec` instead of throwing, so it can be returned as an
  // IoError.
  auto [ec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::ip::resolver_base::flags(),
                                      asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return unexpected(IoError::custom(IoErrorKind::Uncategorized,
                                         "failed to lookup address information: " + ec.message()));
  }
  std::vector<ListenEndpoint> endpoints;
  for (const auto& entry : results) {
    ListenEndpoint ep = entry.endpoint();
    // Drops repeated addresses but keeps the resolver's order; binding the same address twice
    // could fail and end start-up.
    if (std::find(endpoints.begin(), endpoints.end(), ep) == endpoints.end())
      endpoints.push_back(std::move(ep));
  }
  co_return endpoints;
}

using Drained =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

// Waits for the stop, then drains the server; sends how many connections were cut short.
asio::awaitable<void> stop_then_drain(std::shared_ptr<HttpServer> server,
                                      std::function<asio::awaitable<void>()> stop,
                                      std::chrono::milliseconds drain_time,
                                      std::shared_ptr<Drained> drained) {
  // The parameters are taken by value because this coroutine is spawned on its own and may outlive
  // handle().
  co_await stop();
  // The clock starts when the stop completes, not when serving began, so the requests in hand get
  // the whole drain time.
  const auto deadline = std::chrono::steady_clock::now() + drain_time;
  const std::size_t left = co_await server->drain(deadline);
  // The channel has room for one message, so the count is stored even if handle() is not receiving
  // yet, and nothing blocks if it has already returned.
  drained->try_send(boost::system::error_code{}, left);
}

// Whether a client on another host could reach this listener: a TCP address other than a
// loopback one (an IPv4-mapped loopback address counts as loopback). Unix sockets cannot.
bool reachable_from_network(const ListenEndpoint& endpoint) {
  const auto* tcp = std::get_if<asio::ip::tcp::endpoint>(&endpoint);
  if (tcp == nullptr) return false;
  const asio::ip::address a = tcp->address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return !asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return !a.is_loopback();
}

// An address family that this host lacks (an IPv6 "localhost" without IPv6, say).
bool is_unavailable_address(const IoError& e) {
  return e.is_os() && (e.code() == EADDRNOTAVAIL || e.code() == EAFNOSUPPORT);
}

}  // namespace

asio::awaitable<common::Result<std::vector<ListenEndpoint>, IoError>> resolve_listeners(
    std::string_view address) {
  // If this form does not resolve, its error is dropped and the same text is tried as a listener
  // URL, whose error is the one reported.
  if (auto host_port = socket_addr_form(address)) {
    auto endpoints = co_await resolve(host_port->host, host_port->port);
    if (endpoints && !endpoints->empty()) co_return endpoints;
  }
  auto parsed = parse_listener_url(address);
  if (!parsed) co_return unexpected(std::move(parsed).error());
  if (auto* unix_path = std::get_if<UnixPath>(&*parsed))
    co_return std::vector<ListenEndpoint>{*unix_path};
  const auto& host_port = std::get<HostPort>(*parsed);
  auto endpoints = co_await resolve(host_port.host, host_port.port);
  // A lookup that succeeds with no entries becomes an error, so a successful result always has at
  // least one endpoint; handle() relies on that.
  if (endpoints && endpoints->empty()) {
    co_return unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "could not resolve to any addresses"));
  }
  co_return endpoints;
}

asio::awaitable<HttpNode> HttpNode::create(HttpNodeConf conf,
                                           std::shared_ptr<runtime::ListenerHandle> listener,
                                           common::Config config) {
  co_return HttpNode(std::make_shared<const HttpNodeImpl>(
      HttpNodeImpl{std::move(conf), std::move(listener), std::move(config)}));
}

std::shared_ptr<RequestHandler> make_node_handler(const HttpNode& node) {
  return std::make_shared<NodeHandler>(node);
}

asio::awaitable<common::Result<void, ServeError>> HttpNode::handle(ServerLimits limits,
                                                                   ServeHooks hooks) const {
  const std::string& address = impl_->conf.address;
  std::fwrite(address.data(), 1, address.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed because stdout is usually block-buffered on a pipe, where a reader would otherwise
  // wait for the line. It is printed before binding, so it does not mean the node is listening.
  std::fflush(stdout);

  auto endpoints = co_await resolve_listeners(address);
  if (!endpoints) co_return unexpected(ServeError{400, std::move(endpoints).error()});

  const auto executor = co_await asio::this_coro::executor;
  // Shared with the stop, which may outlive a failed serve.
  auto server = std::make_shared<HttpServer>(executor, limits);
  std::optional<IoError> skipped;
  for (const ListenEndpoint& endpoint : *endpoints) {
    auto bound = server->listen(endpoint, impl_->conf.socket_mode);
    if (bound) continue;
    // With several addresses, one whose family this host lacks is skipped; any other failure
    // (the port in use, no permission) ends start-up.
    if (endpoints->size() > 1 && is_unavailable_address(bound.error())) {
      if (!skipped) skipped = bound.error();
      continue;
    }
    co_return unexpected(ServeError{400, std::move(bound).error()});
  }
  // With at least one endpoint and no early return, zero listeners means that all were skipped, so
  // `skipped` has a value here.
  if (server->listener_count() == 0) co_return unexpected(ServeError{400, *skipped});
  for (const std::string& description : server->descriptions()) {
    PIN_LOG_INFO(kTarget, "Server listening on {}", description);
  }
  if (!impl_->conf.access &&
      std::any_of(endpoints->begin(), endpoints->end(), reachable_from_network)) {
    PIN_LOG_WARN(kTarget,
                 "{} can be reached from other hosts and no [node] tokens_file is set: anyone who "
                 "reaches it can pin any file below the mount point and forget any pin; bind it "
                 "to 127.0.0.1 or a Unix socket, or give the node tokens (README: \"Securing the "
                 "node\")",
                 address);
  }
  if (hooks.listening) hooks.listening();

  std::shared_ptr<Drained> drained;
  if (hooks.stop) {
    drained = std::make_shared<Drained>(executor, 1);
    // Spawned before serve() is awaited, since that await lasts until serving ends.
    asio::co_spawn(executor, stop_then_drain(server, hooks.stop, hooks.drain_time, drained),
                   common::log_failure([](const std::string& what) {
                     PIN_LOG_ERROR(kTarget, "graceful stop failed: {}", what);
                   }));
  }
  auto served = co_await server->serve(make_node_handler(*this));
  if (!served) co_return unexpected(ServeError{400, std::move(served).error()});
  if (drained) {
    // Serving ended because the stop closed the listeners: wait until the drain is done.
    auto [ec, cut_short] = co_await drained->async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec && hooks.drained) hooks.drained(cut_short);
  }
  co_return common::Result<void, ServeError>();
}

}  // namespace engine
