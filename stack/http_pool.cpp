#include "stack/http_pool.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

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

std::string_view method_text(wire::HttpMethod m) {
  switch (m) {
    case wire::HttpMethod::Get:
      return "GET";
    case wire::HttpMethod::Put:
      return "PUT";
    case wire::HttpMethod::Post:
      return "POST";
    case wire::HttpMethod::Delete:
      return "DELETE";
  }
  return "GET";
}

// The request line and headers, into `out` (whose capacity the connection keeps): Host first,
// then the request's headers in their order, Content-Type, Content-Length. A request without
// a body says Content-Length: 0 only where a body is expected (PUT, POST).
void write_head(std::string& out, const wire::HttpRequest& request, std::string_view base_path,
                std::string_view host) {
  out.clear();
  out += method_text(request.method);
  out += ' ';
  out += base_path;
  out += request.target;
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\n";
  for (const auto& [name, value] : request.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!request.content_type.empty()) {
    out += "Content-Type: ";
    out += request.content_type;
    out += "\r\n";
  }
  if (!request.body.empty() || request.method == wire::HttpMethod::Put ||
      request.method == wire::HttpMethod::Post) {
    std::array<char, 24> digits{};
    const auto end =
        std::to_chars(digits.data(), digits.data() + digits.size(), request.body.size()).ptr;
    out += "Content-Length: ";
    out.append(digits.data(), end);
    out += "\r\n";
  }
  out += "\r\n";
}

// Reads a reply straight into a wire::HttpReply: no field container, no copies afterwards.
class ReplyParser final : public http::basic_parser<false> {
 public:
  explicit ReplyParser(wire::HttpReply& reply) : reply_(reply) {}

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       error_code& ec) override {
    ec = http::error::bad_version;  // never called: this parser reads responses
  }
  void on_response_impl(int code, beast::string_view, int, error_code&) override {
    reply_.status = static_cast<unsigned>(code);
    reply_.headers.reserve(8);
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    reply_.headers.emplace_back(std::string(name.data(), name.size()),
                                std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  // The parser has already held a declared length against the body limit.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) reply_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    reply_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    reply_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  wire::HttpReply& reply_;
};

StackError transport_error(const error_code& ec, std::string_view what) {
  std::string text = std::string(what) + ": " + ec.message();
  if (ec == http::error::body_limit)
    return StackError(StackErrorCode::OutOfLimit, "stack reply too large (" + text + ")");
  if (ec.category() == make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message)
    return StackError(StackErrorCode::InvalidData, "malformed stack reply (" + text + ")");
  return StackError(StackErrorCode::ConnectFailed, text);
}

StackError timeout_error(std::string_view stage) {
  return StackError(StackErrorCode::Timeout,
                    "stack request timed out (" + std::string(stage) + ")");
}

// The peer closed or reset a connection: on a kept-alive connection before any reply byte,
// this is the stale-connection race and the request can be sent again on a fresh one.
bool is_closed_by_peer(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::error::not_connected;
}

template <class Inner>
std::optional<asio::any_io_executor> strand_over(const asio::any_io_executor& ex) {
  const Inner* inner = ex.target<Inner>();
  if (inner == nullptr) return std::nullopt;
  return asio::any_io_executor(asio::make_strand(*inner));
}

// A strand of `ex`, over its concrete executor where that is an io_context's or a thread pool's.
// A strand over any_io_executor asks its inner executor about a property at every dispatch, and
// through type erasure Asio 1.81 allocates each answer; over an io_context's executor nothing is
// allocated, and the strand fits into an any_io_executor without an allocation of its own.
asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
  // Outstanding work is counted by the strand's own handlers.
  const asio::any_io_executor plain = asio::prefer(ex, asio::execution::outstanding_work.untracked);
  if (auto strand = strand_over<asio::io_context::executor_type>(plain)) return *strand;
  if (auto strand = strand_over<asio::thread_pool::executor_type>(plain)) return *strand;
  return asio::make_strand(ex);
}

}  // namespace

// One connection and the deadline of the exchange it carries. Everything here runs on the
// pool's strand.
//
// One timer per connection guards the exchange: the deadline is a plain value, and the timer is
// armed only when no wait is pending or the new deadline is earlier. A wait that ends before the
// deadline re-arms for the rest. Exchanges that follow each other on a connection therefore
// touch no timer at all (re-arming a timer costs a system call); the pending wait is cancelled
// only once the connection has really gone idle, so that an idle pool leaves no work pending on
// its io_context.
struct HttpPool::Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}

  // `at` is time_point::max() for an exchange without a deadline: no wait is armed for it.
  void start(Clock::time_point at) {
    busy = true;
    deadline = at;
    timed_out = false;
    if (at != Clock::time_point::max() && (!armed || armed_at > at)) arm(at);
  }
  void finish() {
    busy = false;
    deadline = Clock::time_point::max();
  }
  void disarm() {
    if (!armed) return;
    armed = false;
    ++generation;
    timer.cancel();
  }
  // Closes at once: not reused.
  void drop() {
    finish();
    disarm();
    error_code ignored;
    socket.close(ignored);
  }

  tcp::socket socket;
  asio::steady_timer timer;
  beast::flat_buffer buffer;
  std::string head;  // the request head being written; its capacity is kept
  Clock::time_point deadline = Clock::time_point::max();  // of the exchange in progress
  Clock::time_point armed_at = Clock::time_point::max();
  std::uint64_t generation = 0;  // of the pending wait; a stale wait's handler does nothing
  bool busy = false;
  bool armed = false;
  bool timed_out = false;

 private:
  void arm(Clock::time_point at) {
    armed = true;
    armed_at = at;
    const std::uint64_t mine = ++generation;
    timer.expires_at(at);  // a wait still pending ends with an older generation
    timer.async_wait([self = shared_from_this(), mine](const error_code&) { self->waited(mine); });
  }
  void waited(std::uint64_t wait) {
    if (wait != generation) return;
    armed = false;
    if (!busy || deadline == Clock::time_point::max()) return;
    if (Clock::now() < deadline) {
      arm(deadline);
      return;
    }
    // Ends the pending read, write or connect.
    timed_out = true;
    error_code ignored;
    socket.close(ignored);
  }
};

HttpPool::HttpPool(asio::any_io_executor ex, wire::Endpoint endpoint, std::size_t max_idle,
                   std::size_t body_limit)
    : endpoint_(std::move(endpoint)), max_idle_(max_idle), body_limit_(body_limit) {
  strand_ = serial_executor(ex);
  bool v6 = endpoint_.host.find(':') != std::string::npos;
  host_header_ =
      (v6 ? "[" + endpoint_.host + "]" : endpoint_.host) + ":" + std::to_string(endpoint_.port);
}

HttpPool::~HttpPool() = default;

std::shared_ptr<HttpPool::Conn> HttpPool::take_idle() {
  if (idle_.empty()) return nullptr;
  auto conn = std::move(idle_.back());
  idle_.pop_back();
  return conn;
}

void HttpPool::give_back(std::shared_ptr<Conn> conn) {
  conn->finish();
  if (idle_.size() >= max_idle_) {
    conn->drop();
    return;
  }
  idle_.push_back(std::move(conn));
}

void HttpPool::sweep_when_idle() {
  if (sweep_posted_) return;
  sweep_posted_ = true;
  // Runs once the current handler is done: by then the caller has usually started its next
  // exchange, and the pending waits serve it.
  asio::post(strand_, [self = shared_from_this()] {
    self->sweep_posted_ = false;
    if (self->active_ > 0) return;
    for (const auto& conn : self->idle_) conn->disarm();
  });
}

asio::awaitable<StackResult<wire::HttpReply>> HttpPool::exchange(wire::HttpRequest request,
                                                                 Clock::time_point deadline) {
  const auto caller = co_await asio::this_coro::executor;
  co_return co_await exchange(std::move(request), deadline, caller);
}

asio::awaitable<StackResult<wire::HttpReply>> HttpPool::exchange(
    wire::HttpRequest request, Clock::time_point deadline, const asio::any_io_executor& caller) {
  // A coroutine whose own executor is the strand (the walk of a tree) exchanges right there.
  // Whether the thread happens to run inside the strand does not tell: another executor's
  // coroutine can be resumed inline there, and its later steps would run off the strand.
  if (caller == strand_) return run(std::move(request), deadline);
  return carry_over(std::move(request), deadline);
}

asio::awaitable<StackResult<wire::HttpReply>> HttpPool::carry_over(wire::HttpRequest request,
                                                                   Clock::time_point deadline) {
  auto exchanged = common::spawn_and_wait(
      strand_, carried_over(shared_from_this(), std::move(request), deadline));
  auto outcome = co_await std::move(exchanged);
  if (!outcome)
    co_return common::unexpected(
        StackError(StackErrorCode::InternalError, "stack exchange failed: " + outcome.error()));
  co_return std::move(outcome).value();
}

asio::awaitable<StackResult<wire::HttpReply>> HttpPool::carried_over(
    std::shared_ptr<HttpPool> /*self*/, wire::HttpRequest request, Clock::time_point deadline) {
  co_return co_await run(std::move(request), deadline);
}

asio::awaitable<StackResult<wire::HttpReply>> HttpPool::run(wire::HttpRequest request,
                                                            Clock::time_point deadline) {
  // A line break in a header value would let a caller's text add headers or a second request.
  for (const auto& [name, value] : request.headers)
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return c == '\r' || c == '\n' || c == '\0'; }))
      co_return common::unexpected(
          StackError(StackErrorCode::InvalidParam, "line break in header " + name));
  // Counts this exchange for as long as it runs (its frame ends on the strand); the last one to
  // end has the idle connections' waits cancelled. It holds the pool: a frame still pending when
  // its owner lets go of the pool is destroyed later, with its io_context.
  struct Active {
    explicit Active(std::shared_ptr<HttpPool> pool) : pool_(std::move(pool)) { ++pool_->active_; }
    ~Active() {
      if (--pool_->active_ == 0) pool_->sweep_when_idle();
    }
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;
    std::shared_ptr<HttpPool> pool_;
  } active(shared_from_this());
  std::shared_ptr<Conn> conn = take_idle();
  bool reused = conn != nullptr;
  for (;;) {
    if (conn) {
      conn->start(deadline);
    } else {
      CO_TRY_ASSIGN(conn, co_await connect(deadline));
    }

    write_head(conn->head, request, endpoint_.base_path, host_header_);
    const std::array<asio::const_buffer, 2> out{asio::buffer(conn->head),
                                                asio::buffer(request.body)};
    requests_sent_.fetch_add(1);
    std::string_view stage = "send";
    error_code ec;
    std::tie(ec, std::ignore) = co_await asio::async_write(conn->socket, out, kUseTuple);
    wire::HttpReply reply;
    bool got_reply_bytes = false;
    bool reusable = false;
    if (!ec) {
      stage = "receive";
      ReplyParser parser(reply);
      parser.header_limit(kHeaderLimit);
      parser.body_limit(body_limit_);
      std::tie(ec, std::ignore) =
          co_await http::async_read(conn->socket, conn->buffer, parser, kUseTuple);
      got_reply_bytes = parser.got_some();
      // Bytes beyond the reply mean the two sides disagree about framing: do not reuse.
      reusable = !ec && parser.keep_alive() && conn->buffer.size() == 0;
    }

    if (!ec && !conn->timed_out) {
      if (reusable)
        give_back(std::move(conn));
      else
        conn->drop();
      co_return reply;
    }
    conn->drop();
    if (conn->timed_out) {
      PIN_LOG_DEBUG(kLogTarget, "{} {} timed out", stage, request.target);
      co_return common::unexpected(timeout_error(stage));
    }
    if (reused && !got_reply_bytes && is_closed_by_peer(ec)) {
      PIN_LOG_DEBUG(kLogTarget, "kept-alive connection closed by the stack ({}), sending {} again",
                    ec.message(), request.target);
      conn.reset();
      reused = false;
      continue;
    }
    PIN_LOG_DEBUG(kLogTarget, "{} {} failed: {}", stage, request.target, ec.message());
    co_return common::unexpected(transport_error(ec, stage));
  }
}

asio::awaitable<StackResult<std::shared_ptr<HttpPool::Conn>>> HttpPool::connect(
    Clock::time_point deadline) {
  auto conn = std::make_shared<Conn>(strand_);
  conn->start(deadline);
  error_code ec;
  auto addr = asio::ip::make_address(endpoint_.host, ec);
  if (!ec) {
    const tcp::endpoint to(addr, endpoint_.port);
    std::tie(ec) = co_await conn->socket.async_connect(to, kUseTuple);
  } else {
    tcp::resolver resolver(strand_);
    auto [rec, results] =
        co_await resolver.async_resolve(endpoint_.host, std::to_string(endpoint_.port), kUseTuple);
    ec = rec;
    if (!ec)
      std::tie(ec, std::ignore) = co_await asio::async_connect(conn->socket, results, kUseTuple);
  }
  if (ec || conn->timed_out) {
    conn->drop();
    if (conn->timed_out) co_return common::unexpected(timeout_error("connect to " + host_header_));
    co_return common::unexpected(transport_error(ec, "connect to " + host_header_));
  }
  connections_opened_.fetch_add(1);
  conn->socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(conn);
}

}  // namespace stack
