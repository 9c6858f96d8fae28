/*
 * Runs one accept loop and one session coroutine for each connection, all sharing a single Impl
 * that stays alive until the last of them ends. A session reads a request with Beast, copies it
 * into a plain Request, lets Service::handle produce a Reply and writes that back, looping while
 * the connection is kept alive. Requests for which Service::reads_files is true run on the file
 * pool while the session waits without holding a network thread. The reply also steers the
 * transport: drop resets the connection, delay postpones the write.
 */
#include "stack-sim/server.h"

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/spawn.h"
#include "logger/logger.h"

namespace stack_sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using stack::StackError;
using stack::StackErrorCode;

namespace {

constexpr const char* kLogTarget = "stack_sim::server";
// Makes an awaited operation return its error code as a value, so a broken connection is handled
// by an if and not by an exception that would end the coroutine.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kWriteTimeout{60};

void log_task_failure(const std::string& what) {
  PIN_LOG_ERROR(kLogTarget, "connection task failed: {}", what);
}

// Keeps repeated headers as separate entries in the order received. The body is passed apart from
// req so that the caller can move it instead of copying it.
Request to_request(const http::request<http::string_body>& req, std::string body) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.headers.reserve(16);
  for (const auto& f : req)
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(body);
  return r;
}

http::response<http::string_body> to_response(Reply reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  res.set(http::field::server, "stack-sim");
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  // set replaces a field of the same name, so a header of the reply wins over the two set above,
  // and of two equal names the last one stays.
  for (auto& [name, value] : reply.headers) res.set(name, value);
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  // Derives Content-Length from the body, so it has to follow the body assignment.
  res.prepare_payload();
  return res;
}

}  // namespace

struct HttpServer::Impl {
  // The referenced objects must outlive the accept loop and every session, not just the
  // HttpServer.
  Impl(asio::io_context& ioc, Service& service, asio::thread_pool& pool, ServerLimits limits)
      : ioc(ioc), acceptor(ioc), service(service), pool(pool), limits(limits) {}
  asio::io_context& ioc;
  tcp::acceptor acceptor;
  Service& service;
  asio::thread_pool& pool;
  ServerLimits limits;
};

namespace {

// Counts a protocol request as in flight for as long as it lives.
class InFlight {
 public:
  // A null control_ marks a control request, which is left out of the count at both ends.
  InFlight(Control& control, std::string_view target)
      : control_(Control::is_control_target(target) ? nullptr : &control) {
    if (control_ != nullptr) control_->request_started();
  }
  ~InFlight() {
    if (control_ != nullptr) control_->request_ended();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  Control* control_;
};

asio::awaitable<void> session(std::shared_ptr<HttpServer::Impl> impl, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles one message, hence a new one for each request. The buffer lives
    // outside the loop because it may already hold the start of the next request.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(impl->limits.header_bytes));
    parser.body_limit(impl->limits.body_bytes);
    // One deadline covers the header, the 100-continue answer and the body; bytes that trickle in
    // do not extend it.
    stream.expires_after(impl->limits.idle);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
    if (!ec && !parser.is_done()) {
      // curl and others wait for this before sending a larger body.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        std::tie(ec, n) = co_await http::async_write(stream, go_on, kNoThrow);
      }
      if (!ec) std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, kNoThrow);
    }
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      // Too large to read: say so, then close (the rest of the request is still on the wire).
      auto res = to_response(error_reply(StackError(StackErrorCode::OutOfLimit,
                                                    "request larger than the server accepts")),
                             11, false);
      stream.expires_after(kWriteTimeout);
      co_await http::async_write(stream, res, kNoThrow);
      break;
    }
    if (ec) break;  // end of stream, time-out or a broken connection: all end the session
    auto& req = parser.get();
    const bool keep_alive = req.keep_alive();
    const unsigned version = req.version();
    Request request = to_request(req, std::move(req.body()));
    // Lives to the end of this loop pass, so the in-flight count includes the delay and the write
    // of the reply.
    const InFlight in_flight(impl->service.control(), request.target);

    Reply reply;
    if (Service::reads_files(request)) {
      // Capturing by reference works because this coroutine stays suspended, with its locals
      // alive, until the pool task is done; it then resumes on its own executor.
      reply = co_await asio::co_spawn(
          impl->pool, [&]() -> asio::awaitable<Reply> { co_return impl->service.handle(request); },
          asio::use_awaitable);
    } else {
      reply = impl->service.handle(request);
    }
    if (reply.drop) {
      // An abortive close: the client sees a reset, not an orderly end.
      boost::system::error_code ignored;
      stream.socket().set_option(tcp::socket::linger(true, 0), ignored);
      stream.socket().close(ignored);
      co_return;
    }
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(stream.get_executor(), reply.delay);
      co_await timer.async_wait(kNoThrow);
    }
    auto res = to_response(std::move(reply), version, keep_alive);
    // Set after the delay, so that a delay of 90 seconds still leaves the full 60 seconds for the
    // write.
    stream.expires_after(kWriteTimeout);
    auto [wec, wn] = co_await http::async_write(stream, res, kNoThrow);
    if (wec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::Impl> impl) {
  for (;;) {
    // Each connection gets its own strand, so the handlers of one session never run at the same
    // time even when several threads run the io_context.
    auto [ec, socket] =
        co_await impl->acceptor.async_accept(asio::make_strand(impl->ioc), kNoThrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
      // Out of descriptors and the like: back off briefly instead of spinning.
      PIN_LOG_WARN(kLogTarget, "accept failed: {}", ec.message());
      asio::steady_timer timer(impl->ioc, std::chrono::milliseconds(50));
      co_await timer.async_wait(kNoThrow);
      continue;
    }
    impl->service.control().count_connection();
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Fetched beforehand because the order in which arguments are evaluated is unspecified and the
    // call below moves the socket.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(impl, std::move(socket)), common::log_failure(log_task_failure));
  }
}

}  // namespace

stack::StackResult<std::unique_ptr<HttpServer>> HttpServer::start(
    asio::io_context& ioc, const std::string& host, std::uint16_t port, Service& service,
    asio::thread_pool& file_pool, ServerLimits limits) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) {
    return common::unexpected(
        StackError(StackErrorCode::InvalidParam, "not an IP address: " + host));
  }
  auto impl = std::make_shared<Impl>(ioc, service, file_pool, limits);
  const tcp::endpoint endpoint(address, port);
  // Reads ec by reference, so it must be called right after the step that failed, before ec is
  // reused.
  auto fail = [&](const char* what) {
    return common::unexpected(StackError(
        ec == asio::error::address_in_use ? StackErrorCode::AddrInUse : StackErrorCode::IoError,
        std::string(what) + " " + host + ":" + std::to_string(port) + ": " + ec.message()));
  };
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("cannot open");
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("cannot set options of");
  impl->acceptor.bind(endpoint, ec);
  if (ec) return fail("cannot bind");
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on");
  const std::uint16_t bound = impl->acceptor.local_endpoint(ec).port();
  if (ec) return fail("cannot read the port of");
  asio::co_spawn(ioc, accept_loop(impl), common::log_failure(log_task_failure));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl), bound));
}

HttpServer::~HttpServer() {
  close();
}

void HttpServer::close() {
  // Only queues the close, so the caller returns at once and the acceptor closes when the
  // io_context runs the handler. The captured impl keeps the acceptor alive if the HttpServer is
  // destroyed first.
  asio::post(impl_->ioc, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

}  // namespace stack_sim
