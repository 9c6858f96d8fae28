// Sessions follow the shape of Beast's awaitable servers: the coroutine owns the connection,
// each request gets a fresh parser with its limits, and every read and write has a deadline.
// The deadline is enforced by a watchdog per connection instead of Beast's timed stream, whose
// timer is re-armed on every read and write: here moving the deadline is a store, and the
// watchdog's timer is re-armed only when it fires.
//
// Connections are served by the ServingPool (engine/serving_pool.h) instead of the runtime's
// io_context. One acceptor per listener hands each new connection to the next context in turn.
// SO_REUSEPORT would spread accepts too, but it also lets a second process bind the same port
// silently.
#include "engine/http_server.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/spawn.h"
#include "engine/log_target.h"
#include "engine/response_head.h"
#include "engine/serving_pool.h"
#include "logger/logger.h"

namespace engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using common::unexpected;
using GenericStream = asio::generic::stream_protocol;
using SessionExecutor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<GenericStream, SessionExecutor>;
using AcceptExecutor = asio::strand<asio::any_io_executor>;
using Acceptor = asio::basic_socket_acceptor<GenericStream, AcceptExecutor>;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = kHttpNodeTarget;
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kLingerMaxBytes = 1024 * 1024;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// Parses a request head and skips its body without storing either: only the method, the
// target (into a buffer the session reuses) and the version are kept, so a request costs no
// allocation once the session's buffers have grown.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(std::string& target) : target_(target) {}

  http::verb verb() const { return verb_; }
  std::string_view method_text() const { return method_text_; }
  int version() const { return version_; }

 private:
  void on_request_impl(http::verb method, beast::string_view, beast::string_view target,
                       int version, beast::error_code&) override {
    verb_ = method;
    // Logged by the static name: `method_str` points into the read buffer, which moves on.
    if (method != http::verb::unknown) {
      beast::string_view name = http::to_string(method);
      method_text_ = std::string_view(name.data(), name.size());
    }
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_field_impl(http::field, beast::string_view, beast::string_view,
                     beast::error_code&) override {}
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  std::string& target_;
  http::verb verb_ = http::verb::unknown;
  std::string_view method_text_ = "UNKNOWN";
  int version_ = 11;
};

Method to_method(http::verb v) {
  switch (v) {
    case http::verb::get:
      return Method::Get;
    case http::verb::head:
      return Method::Head;
    case http::verb::post:
      return Method::Post;
    case http::verb::delete_:
      return Method::Delete;
    case http::verb::put:
      return Method::Put;
    case http::verb::patch:
      return Method::Patch;
    case http::verb::options:
      return Method::Options;
    default:
      return Method::Other;
  }
}

// The status to answer a failed read with; 0 when the connection just ends (the client left,
// timed out or sent half a request).
unsigned status_for_read_error(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return 0;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == http::error::need_more || ec == http::error::need_buffer)
    return 0;
  return 400;
}

void log_request(std::string_view method, std::string_view path) {
  PIN_LOG_INFO(kTarget, "<-- Request received method={} path={}", method, path);
}

void log_response(std::string_view method, std::string_view path, unsigned status,
                  Clock::time_point start) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  if (status >= 500) {
    PIN_LOG_ERROR(kTarget,
                  "Internal error --> Response sent method={} path={} status={} duration={}us",
                  method, path, status, micros.count());
  } else if (status >= 400) {
    PIN_LOG_WARN(kTarget,
                 "Client error --> Response sent method={} path={} status={} duration={}us", method,
                 path, status, micros.count());
  } else {
    PIN_LOG_INFO(kTarget, "--> Response sent method={} path={} status={} duration={}us", method,
                 path, status, micros.count());
  }
}

// State every session of one server shares.
struct Shared {
  std::shared_ptr<RequestHandler> handler;
  ServerLimits limits;
  std::atomic<std::size_t> active{0};
};

// Keeps the count of open connections while a session runs.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~ConnectionSlot() { shared_->active.fetch_sub(1); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<Shared> shared_;
};

using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, SessionExecutor>;

// One connection: its socket and its deadline. The session and its watchdog both run on the
// connection's single-threaded io_context, so nothing here needs a lock.
struct Connection {
  explicit Connection(Socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  void expires_after(Clock::duration d) {
    deadline = Clock::now() + d;
    if (deadline < timer.expiry()) timer.cancel();  // the watchdog re-arms sooner
  }
  void expires_never() { deadline = Clock::time_point::max(); }
  void finish() {
    done = true;
    timer.cancel();
  }

  Socket socket;
  Timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  bool done = false;
};

// Closes the socket once its deadline has passed, which ends any pending read or write.
asio::awaitable<void> watchdog(std::shared_ptr<Connection> c) {
  while (!c->done) {
    c->timer.expires_at(c->deadline);
    co_await c->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (c->done) break;
    if (Clock::now() >= c->deadline) {
      boost::system::error_code ignored;
      c->socket.close(ignored);
      break;
    }
  }
}

// Stops sending, then reads and drops what the client still sends for a short while, so that
// closing with unread data does not reset the connection before the client has read our reply.
asio::awaitable<void> linger_close(Connection& c) {
  beast::error_code ec;
  c.socket.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) co_return;
  c.expires_after(kLingerTimeout);
  std::array<char, 4096> sink;
  std::size_t total = 0;
  while (total < kLingerMaxBytes) {
    auto [rec, n] =
        co_await c.socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    total += n;
  }
}

asio::awaitable<void> serve_connection(Connection& c, Shared& shared) {
  const ServerLimits& limits = shared.limits;
  beast::flat_buffer buffer;
  std::string target;
  std::string head;

  for (;;) {
    RequestParser parser(target);
    parser.header_limit(limits.header_limit);
    parser.body_limit(limits.body_limit);
    c.expires_after(limits.read_timeout);
    auto [ec, read] =
        co_await http::async_read(c.socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    const Clock::time_point start = Clock::now();

    Reply reply;
    std::string_view method_text = "-";
    std::string_view path = "-";
    bool keep_alive = false;
    bool head_only = false;
    int version = 11;

    if (ec) {
      unsigned status = status_for_read_error(ec);
      if (status == 0) co_return;
      PIN_LOG_DEBUG(kTarget, "unreadable request: {}", ec.message());
      reply.status = status;
    } else {
      method_text = parser.method_text();
      version = parser.version();
      keep_alive = parser.keep_alive();
      auto split = split_target(target);
      if (!split) {
        reply.status = 400;
        keep_alive = false;
      } else {
        path = split->path;
        Request request{to_method(parser.verb()), method_text, split->path, split->query};
        head_only = request.method == Method::Head;
        log_request(method_text, path);
        c.expires_never();  // a handler's own waits have their own limits
        try {
          reply = co_await shared.handler->handle(request);
        } catch (...) {
          PIN_LOG_ERROR(kTarget, "request handler failed: {}",
                        common::describe_exception(std::current_exception()));
          reply = Reply{500, {}, {}};
        }
      }
    }

    ResponseHead fields{reply.status, reply.content_type, reply.body.size(), version, keep_alive};
    fields.extra = reply.fields;
    build_head(head, fields, http_date_now());
    std::array<asio::const_buffer, 2> out{
        asio::buffer(head), head_only ? asio::const_buffer() : asio::buffer(reply.body)};
    c.expires_after(limits.write_timeout);
    auto [wec, written] =
        co_await asio::async_write(c.socket, out, asio::as_tuple(asio::use_awaitable));
    log_response(method_text, path, reply.status, start);
    if (wec) co_return;
    if (!keep_alive) {
      co_await linger_close(c);
      co_return;
    }
  }
}

asio::awaitable<void> run_session(std::shared_ptr<Connection> c, std::shared_ptr<Shared> shared) {
  ConnectionSlot slot(shared);
  asio::co_spawn(c->socket.get_executor(), watchdog(c), asio::detached);
  struct Finish {
    Connection& c;
    ~Finish() { c.finish(); }  // also when the session fails: the watchdog must not linger
  } finish{*c};
  co_await serve_connection(*c, *shared);
  beast::error_code ignored;
  c->socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

struct Listener {
  Listener(AcceptExecutor ex, bool tcp_, std::string description_)
      : acceptor(ex), tcp(tcp_), description(std::move(description_)) {}
  Acceptor acceptor;
  bool tcp;
  std::string description;
};

bool is_transient_accept_error(const boost::system::error_code& ec) {
  namespace err = asio::error;
  return ec == err::connection_aborted || ec == err::connection_reset ||
         ec == err::no_descriptors || ec == err::no_buffer_space || ec == err::no_memory ||
         ec == err::interrupted || ec == err::try_again || ec.value() == ENFILE ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

// Accepts until the acceptor is closed (nothing) or fails for good (the error).
asio::awaitable<std::optional<IoError>> accept_loop(std::shared_ptr<Listener> listener,
                                                    std::shared_ptr<Shared> shared,
                                                    std::shared_ptr<ServingPool> pool) {
  for (;;) {
    asio::io_context& ctx = pool->next();
    auto [ec, socket] =
        co_await listener->acceptor.async_accept(ctx, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return std::nullopt;
    if (ec) {
      if (!is_transient_accept_error(ec)) co_return IoError::os(ec.value());
      // Out of descriptors or a connection that died in the backlog: keep serving the others.
      PIN_LOG_ERROR(kTarget, "accept on {} failed: {}", listener->description, ec.message());
      asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptRetryDelay);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (shared->active.load() >= shared->limits.max_connections) {
      PIN_LOG_WARN(kTarget, "connection refused: {} connections open", shared->active.load());
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    if (listener->tcp) {
      boost::system::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    shared->active.fetch_add(1);
    auto connection = std::make_shared<Connection>(std::move(socket));
    asio::co_spawn(ctx, run_session(std::move(connection), shared),
                   common::log_failure([](const std::string& what) {
                     PIN_LOG_ERROR(kTarget, "connection task failed: {}", what);
                   }));
  }
}

}  // namespace

std::string describe(const ListenEndpoint& endpoint) {
  if (const auto* tcp = std::get_if<asio::ip::tcp::endpoint>(&endpoint)) {
    const auto addr = tcp->address();
    if (addr.is_v6()) return fmt::format("http://[{}]:{}", addr.to_string(), tcp->port());
    return fmt::format("http://{}:{}", addr.to_string(), tcp->port());
  }
  return "http+unix://" + std::get<UnixPath>(endpoint).path;
}

struct HttpServer::Impl {
  Impl(asio::any_io_executor ex, ServerLimits l)
      : strand(asio::make_strand(ex)),
        limits(l),
        pool(std::make_shared<ServingPool>(l.threads ? l.threads
                                                     : ServingPool::default_threads())) {}

  AcceptExecutor strand;
  ServerLimits limits;
  std::shared_ptr<ServingPool> pool;
  std::vector<std::shared_ptr<Listener>> listeners;
};

HttpServer::HttpServer(asio::any_io_executor executor, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(executor), limits)) {}

HttpServer::~HttpServer() {
  stop();
  impl_->pool->stop();
}

common::Result<void, IoError> HttpServer::listen(const ListenEndpoint& endpoint) {
  const bool tcp = std::holds_alternative<asio::ip::tcp::endpoint>(endpoint);
  auto listener = std::make_shared<Listener>(impl_->strand, tcp, describe(endpoint));
  GenericStream::endpoint generic;
  if (tcp) {
    generic = GenericStream::endpoint(std::get<asio::ip::tcp::endpoint>(endpoint));
  } else {
    const std::string& path = std::get<UnixPath>(endpoint).path;
    // sockaddr_un holds about 107 bytes of path; a longer one would be cut short silently.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return unexpected(IoError::os(ENAMETOOLONG));
    generic = GenericStream::endpoint(asio::local::stream_protocol::endpoint(path));
  }
  boost::system::error_code ec;
  Acceptor& acceptor = listener->acceptor;
  acceptor.open(generic.protocol(), ec);
  if (!ec && tcp) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(generic, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return unexpected(IoError::os(ec.value()));
  impl_->listeners.push_back(std::move(listener));
  return {};
}

std::uint16_t HttpServer::local_port(std::size_t index) const {
  const auto& listener = impl_->listeners.at(index);
  if (!listener->tcp) return 0;
  boost::system::error_code ec;
  auto ep = listener->acceptor.local_endpoint(ec);
  if (ec) return 0;
  const auto* sa = reinterpret_cast<const sockaddr*>(ep.data());
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

std::size_t HttpServer::listener_count() const {
  return impl_->listeners.size();
}

std::vector<std::string> HttpServer::descriptions() const {
  std::vector<std::string> out;
  for (const auto& l : impl_->listeners) out.push_back(l->description);
  return out;
}

asio::awaitable<common::Result<void, IoError>> HttpServer::serve(
    std::shared_ptr<RequestHandler> handler) {
  auto shared = std::make_shared<Shared>();
  shared->handler = std::move(handler);
  shared->limits = impl_->limits;
  impl_->pool->start();

  // Every accept loop reports here when it ends; the first report ends serve().
  struct Outcome {
    explicit Outcome(asio::any_io_executor ex, std::size_t n) : done(ex, n) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
    std::mutex mutex;
    std::optional<IoError> error;
  };
  auto outcome =
      std::make_shared<Outcome>(co_await asio::this_coro::executor, impl_->listeners.size() + 1);
  for (const auto& listener : impl_->listeners) {
    asio::co_spawn(impl_->strand, accept_loop(listener, shared, impl_->pool),
                   [outcome](std::exception_ptr e, std::optional<IoError> error) {
                     if (e) error = IoError::custom(IoErrorKind::Other, "accept loop failed");
                     {
                       std::lock_guard lock(outcome->mutex);
                       if (error && !outcome->error) outcome->error = std::move(error);
                     }
                     outcome->done.try_send(boost::system::error_code{});
                   });
  }
  if (impl_->listeners.empty()) co_return common::Result<void, IoError>();
  co_await outcome->done.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(outcome->mutex);
  if (outcome->error) co_return unexpected(*outcome->error);
  co_return common::Result<void, IoError>();
}

void HttpServer::stop() {
  auto listeners = impl_->listeners;
  asio::post(impl_->strand, [listeners] {
    for (const auto& l : listeners) {
      boost::system::error_code ignored;
      l->acceptor.close(ignored);
    }
  });
}

}  // namespace engine
