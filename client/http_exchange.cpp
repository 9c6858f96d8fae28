/*
 * Sends one HTTP request over TCP or a Unix socket and blocks until there is a Reply or a
 * TransportError. The function that http_transport returns builds the request, then runs over_tcp
 * or over_unix on an io_context of its own; these connect and pass the stream to exchange, which
 * writes, reads and takes out the parts the client needs. keep carries the outcome back. Each call
 * opens a new connection, so calls share only the address, the token and the connect timeout.
 */
#include "client/http_exchange.h"

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "pin_node/version.h"

namespace client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Outcome = common::Result<Reply, TransportError>;
using Kind = TransportError::Kind;

// A page of 1000 pins is well under a megabyte; anything near this is not the node.
constexpr std::uint64_t kBodyLimit = 64u << 20;

// Errors come back as the first value of a tuple instead of as exceptions, so that each step can
// map its own to a Kind.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

TransportError failure(Kind kind, std::string what, const error_code& ec) {
  return TransportError{kind, what + ": " + ec.message()};
}

std::optional<std::chrono::seconds> retry_after(std::string_view value) {
  // Only the delay-seconds form: the node never sends a date, and a date would need the
  // client's clock to agree with the node's.
  unsigned long seconds = 0;
  // 5 gives 5 s. An empty value, a sign, a number too large or trailing text as in 5s gives
  // nullopt, and Api::call then waits its default of 1 s.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return std::chrono::seconds(seconds);
}

// Writes the request and reads the reply on a connected stream.
template <class Stream>
asio::awaitable<Outcome> exchange(Stream& stream, http::request<http::string_body>& request,
                                  std::chrono::milliseconds read_timeout) {
  // Replaces the expiry set for connecting and covers writing and reading together, not each of
  // them.
  stream.expires_after(read_timeout);
  auto [wec, written] = co_await http::async_write(stream, request, kAwait);
  (void)written;
  if (wec == beast::error::timeout)
    co_return common::unexpected(failure(Kind::timed_out, "sending the request", wec));
  if (wec) co_return common::unexpected(failure(Kind::unreachable, "sending the request", wec));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Must be set before the read. A longer body fails the read and comes out as Kind::protocol.
  parser.body_limit(kBodyLimit);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, kAwait);
  (void)read;
  if (rec == beast::error::timeout)
    co_return common::unexpected(TransportError{
        Kind::timed_out, "no answer within " + std::to_string(read_timeout.count()) + " ms"});
  // The connection was lost, as can happen in a restart; unreachable lets wait_for_pin go on
  // polling. Bytes that are not HTTP fall to protocol below, which ends the wait at once.
  if (rec == http::error::end_of_stream || rec == asio::error::connection_reset ||
      rec == asio::error::eof)
    co_return common::unexpected(failure(Kind::unreachable, "reading the answer", rec));
  if (rec) co_return common::unexpected(failure(Kind::protocol, "reading the answer", rec));
  auto& response = parser.get();
  Reply reply;
  reply.status = static_cast<int>(response.result_int());
  reply.body = std::move(response.body());
  // Without the header, location stays empty, which run_pin takes as not queued.
  if (auto it = response.find(http::field::location); it != response.end())
    reply.location = std::string(it->value());
  if (auto it = response.find(http::field::retry_after); it != response.end())
    reply.retry_after = retry_after(it->value());
  co_return reply;
}

// to is a copy kept in the coroutine; request is a reference and must live until the io_context
// has stopped, which the frame of the calling function ensures.
asio::awaitable<Outcome> over_tcp(engine::HostPort to, http::request<http::string_body>& request,
                                  std::chrono::milliseconds connect_timeout,
                                  std::chrono::milliseconds read_timeout) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(to.host, std::to_string(to.port), kAwait);
  if (rec) co_return common::unexpected(failure(Kind::unreachable, "resolving " + to.host, rec));
  beast::tcp_stream stream(executor);
  stream.expires_after(connect_timeout);
  auto [cec, connected] = co_await stream.async_connect(endpoints, kAwait);
  (void)connected;
  // A connect timeout lands here too: Kind::timed_out is for the exchange alone.
  if (cec) co_return common::unexpected(failure(Kind::unreachable, "connecting", cec));
  co_return co_await exchange(stream, request, read_timeout);
}

asio::awaitable<Outcome> over_unix(engine::UnixPath to, http::request<http::string_body>& request,
                                   std::chrono::milliseconds connect_timeout,
                                   std::chrono::milliseconds read_timeout) {
  auto executor = co_await asio::this_coro::executor;
  // A Beast stream rather than a bare socket, because exchange needs expires_after.
  beast::basic_stream<asio::local::stream_protocol> stream(executor);
  stream.expires_after(connect_timeout);
  const asio::local::stream_protocol::endpoint endpoint(to.path);
  auto [cec] = co_await stream.async_connect(endpoint, kAwait);
  if (cec) co_return common::unexpected(failure(Kind::unreachable, "connecting", cec));
  co_return co_await exchange(stream, request, read_timeout);
}

// Runs `task` and keeps its outcome: co_spawn would need a default value of it for the case of
// an exception, which a result has none of.
asio::awaitable<void> keep(asio::awaitable<Outcome> task, std::optional<Outcome>& out) {
  out = co_await std::move(task);
}

}  // namespace

Transport http_transport(Address address, std::optional<std::string> token,
                         std::chrono::milliseconds connect_timeout) {
  return [address = std::move(address), token = std::move(token), connect_timeout](
             const Request& req, std::chrono::milliseconds read_timeout) -> Outcome {
    http::request<http::string_body> request;
    request.method_string(req.method);
    request.target(req.target);
    request.version(11);
    // HTTP/1.1 requires a Host, and a socket path is not one.
    request.set(http::field::host, std::holds_alternative<engine::UnixPath>(address)
                                       ? std::string("localhost")
                                       : describe(address));
    request.set(http::field::user_agent, std::string("pin-node/") + pin_node::kVersion);
    request.set(http::field::accept, "application/json");
    if (token) request.set(http::field::authorization, "Bearer " + *token);
    request.keep_alive(false);
    // Comes after the method is set, since the framing depends on it: a POST with an empty body
    // gets a Content-Length of 0.
    request.prepare_payload();

    asio::io_context ctx;
    std::optional<Outcome> outcome;
    // Creates the coroutine without starting it; it first runs inside run_for.
    auto task = std::visit(
        [&](const auto& to) -> asio::awaitable<Outcome> {
          if constexpr (std::is_same_v<std::decay_t<decltype(to)>, engine::HostPort>) {
            return over_tcp(to, request, connect_timeout, read_timeout);
          } else {
            return over_unix(to, request, connect_timeout, read_timeout);
          }
        },
        address);
    asio::co_spawn(ctx, keep(std::move(task), outcome), [&](std::exception_ptr e) {
      // Takes what was thrown rather than returned as an error code, such as by the endpoint
      // constructor for a path too long for a socket address.
      if (e) outcome = common::unexpected(TransportError{Kind::protocol, "the exchange failed"});
    });
    // The steps have their own timeouts; this bounds the name resolution, which has none.
    ctx.run_for(connect_timeout + read_timeout + std::chrono::seconds(1));
    // Empty when run_for ran out first: with 5 s to connect and 30 s to read, after 36 s.
    if (!outcome)
      return common::unexpected(TransportError{Kind::unreachable, "no connection in time"});
    return std::move(*outcome);
  };
}

}  // namespace client
