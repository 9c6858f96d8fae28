#include "stack/http_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "common/spawn.h"
#include "logger/logger.h"

namespace stack {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kLogTarget = "stack::client";
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

http::verb verb_of(wire::HttpMethod m) {
  switch (m) {
    case wire::HttpMethod::Get:
      return http::verb::get;
    case wire::HttpMethod::Put:
      return http::verb::put;
    case wire::HttpMethod::Post:
      return http::verb::post;
    case wire::HttpMethod::Delete:
      return http::verb::delete_;
  }
  return http::verb::get;
}

StackError transport_error(const error_code& ec, std::string_view what) {
  std::string text = std::string(what) + ": " + ec.message();
  if (ec == beast::error::timeout)
    return StackError(StackErrorCode::Timeout, "stack request timed out (" + text + ")");
  if (ec == http::error::body_limit)
    return StackError(StackErrorCode::OutOfLimit, "stack reply too large (" + text + ")");
  if (ec.category() == make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message)
    return StackError(StackErrorCode::InvalidData, "malformed stack reply (" + text + ")");
  return StackError(StackErrorCode::ConnectFailed, text);
}

// The peer closed or reset a connection: on a kept-alive connection before any reply byte,
// this is the stale-connection race and the request can be sent again on a fresh one.
bool is_closed_by_peer(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::error::not_connected;
}

}  // namespace

struct HttpPool::Conn {
  explicit Conn(asio::any_io_executor ex) : stream(std::move(ex)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
};

struct HttpPool::Attempt {
  error_code ec;
  std::string_view stage;  // "send" or "receive"
  bool got_reply_bytes = false;
  bool reusable = false;
  wire::HttpReply reply;
};

HttpPool::HttpPool(asio::any_io_executor ex, wire::Endpoint endpoint, std::size_t max_idle,
                   std::size_t body_limit)
    : ex_(std::move(ex)),
      endpoint_(std::move(endpoint)),
      max_idle_(max_idle),
      body_limit_(body_limit) {
  bool v6 = endpoint_.host.find(':') != std::string::npos;
  host_header_ =
      (v6 ? "[" + endpoint_.host + "]" : endpoint_.host) + ":" + std::to_string(endpoint_.port);
}

HttpPool::~HttpPool() = default;

std::unique_ptr<HttpPool::Conn> HttpPool::take_idle() {
  std::lock_guard lock(idle_mu_);
  if (idle_.empty()) return nullptr;
  auto conn = std::move(idle_.back());
  idle_.pop_back();
  return conn;
}

void HttpPool::give_back(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard lock(idle_mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  // Pool full: the connection closes when `conn` goes, outside the lock.
}

asio::awaitable<StackResult<wire::HttpReply>> HttpPool::exchange(wire::HttpRequest request,
                                                                 Clock::time_point deadline) {
  // A stream's time-out handler runs on the executor of the operation it guards; running the
  // whole exchange on its own strand keeps that handler and the I/O completions serialised
  // when several threads run the io_context.
  auto exchanged = common::spawn_and_wait(asio::make_strand(ex_),
                                          run(shared_from_this(), std::move(request), deadline));
  auto outcome = co_await std::move(exchanged);
  if (!outcome)
    co_return common::unexpected(
        StackError(StackErrorCode::InternalError, "stack exchange failed: " + outcome.error()));
  co_return std::move(outcome).value();
}

asio::awaitable<StackResult<wire::HttpReply>> HttpPool::run(std::shared_ptr<HttpPool> /*self*/,
                                                            wire::HttpRequest request,
                                                            Clock::time_point deadline) {
  // A line break in a header value would let a caller's text add headers or a second request.
  for (const auto& [name, value] : request.headers)
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      co_return common::unexpected(
          StackError(StackErrorCode::InvalidParam, "line break in header " + name));
  std::unique_ptr<Conn> conn = take_idle();
  bool reused = conn != nullptr;
  for (;;) {
    if (!conn) {
      CO_TRY_ASSIGN(conn, co_await connect(deadline));
    }
    Attempt a = co_await send_receive(*conn, request, deadline);
    if (!a.ec) {
      if (a.reusable)
        give_back(std::move(conn));
      else
        conn->stream.socket().close();
      co_return std::move(a.reply);
    }
    if (reused && !a.got_reply_bytes && is_closed_by_peer(a.ec)) {
      PIN_LOG_DEBUG(kLogTarget, "kept-alive connection closed by the stack ({}), sending {} again",
                    a.ec.message(), request.target);
      conn.reset();
      reused = false;
      continue;
    }
    PIN_LOG_DEBUG(kLogTarget, "{} {} failed: {}", a.stage, request.target, a.ec.message());
    co_return common::unexpected(transport_error(a.ec, a.stage));
  }
}

asio::awaitable<StackResult<std::unique_ptr<HttpPool::Conn>>> HttpPool::connect(
    Clock::time_point deadline) {
  auto conn = std::make_unique<Conn>(ex_);
  conn->stream.expires_at(deadline);
  error_code ec;
  auto addr = asio::ip::make_address(endpoint_.host, ec);
  if (!ec) {
    std::tie(ec) =
        co_await conn->stream.async_connect(tcp::endpoint(addr, endpoint_.port), kUseTuple);
  } else {
    tcp::resolver resolver(ex_);
    auto [rec, results] =
        co_await resolver.async_resolve(endpoint_.host, std::to_string(endpoint_.port), kUseTuple);
    ec = rec;
    if (!ec) std::tie(ec, std::ignore) = co_await conn->stream.async_connect(results, kUseTuple);
  }
  if (ec) co_return common::unexpected(transport_error(ec, "connect to " + host_header_));
  connections_opened_.fetch_add(1);
  conn->stream.socket().set_option(tcp::no_delay(true), ec);
  co_return std::move(conn);
}

asio::awaitable<HttpPool::Attempt> HttpPool::send_receive(Conn& conn,
                                                          const wire::HttpRequest& request,
                                                          Clock::time_point deadline) {
  Attempt a;
  http::request<http::string_body> req{verb_of(request.method),
                                       endpoint_.base_path + request.target, 11};
  req.set(http::field::host, host_header_);
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  if (!request.content_type.empty()) req.set(http::field::content_type, request.content_type);
  req.body() = request.body;
  req.keep_alive(true);
  req.prepare_payload();

  a.stage = "send";
  requests_sent_.fetch_add(1);
  conn.stream.expires_at(deadline);
  std::tie(a.ec, std::ignore) = co_await http::async_write(conn.stream, req, kUseTuple);
  if (a.ec) co_return a;

  a.stage = "receive";
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(body_limit_);
  conn.stream.expires_at(deadline);
  std::tie(a.ec, std::ignore) =
      co_await http::async_read(conn.stream, conn.buffer, parser, kUseTuple);
  a.got_reply_bytes = parser.got_some();
  if (a.ec) co_return a;

  auto res = parser.release();
  a.reply.status = res.result_int();
  for (const auto& field : res.base())
    a.reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  a.reply.body = std::move(res.body());
  // Bytes beyond the reply mean the two sides disagree about framing: do not reuse.
  a.reusable = res.keep_alive() && conn.buffer.size() == 0;
  conn.stream.expires_never();
  co_return a;
}

}  // namespace stack
