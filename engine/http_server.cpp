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
#include <sys/stat.h>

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
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/spawn.h"
#include "common/text.h"
#include "engine/connection_registry.h"
#include "engine/descriptor_limit.h"
#include "engine/log_target.h"
#include "engine/log_throttle.h"
#include "engine/request_parser.h"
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
// At most one line per kind of accept trouble in this time.
constexpr auto kLogInterval = std::chrono::seconds(10);

void log_request(std::string_view method, std::string_view path) {
  PIN_LOG_INFO(kTarget, "<-- Request received method={} path={}", method, path);
}

// `caller`: the token that sent the request, written as " token=<caller>" at the end when
// access control names one.
void log_response(std::string_view method, std::string_view path, unsigned status,
                  Clock::time_point start, std::string_view caller) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  const std::string_view token_key = caller.empty() ? "" : " token=";
  if (status >= 500) {
    PIN_LOG_ERROR(kTarget,
                  "Internal error --> Response sent method={} path={} status={} duration={}us{}{}",
                  method, path, status, micros.count(), token_key, caller);
  } else if (status >= 400) {
    PIN_LOG_WARN(kTarget,
                 "Client error --> Response sent method={} path={} status={} duration={}us{}{}",
                 method, path, status, micros.count(), token_key, caller);
  } else {
    PIN_LOG_INFO(kTarget, "--> Response sent method={} path={} status={} duration={}us{}{}", method,
                 path, status, micros.count(), token_key, caller);
  }
}

using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, SessionExecutor>;
struct Shared;

// One connection: its socket and its deadline. The session and its watchdog both run on the
// connection's single-threaded io_context, so nothing here needs a lock. It holds one of the
// server's connection slots and is listed in its serving thread's registry for as long as it
// lives.
struct Connection final : Registered, std::enable_shared_from_this<Connection> {
  Connection(Socket s, std::shared_ptr<Shared> shared, std::size_t context);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void expires_at(Clock::time_point t) {
    deadline = t;
    if (deadline < timer.expiry()) timer.cancel();  // the watchdog re-arms sooner
  }
  void expires_after(Clock::duration d) { expires_at(Clock::now() + d); }
  void expires_never() { deadline = Clock::time_point::max(); }
  void finish() {
    done = true;
    timer.cancel();
  }
  // Closes the connection when it waits for its next request (to make room, or in a drain); one
  // whose request is being handled is left alone.
  void close_if_waiting() {
    if (!waiting) return;
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  Socket socket;
  Timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  bool done = false;
  bool waiting = true;  // for the next request (a new connection, for its first)
  std::shared_ptr<Shared> shared;
  std::size_t context;  // index of the serving context, and of its registry
};

using Registry = ConnectionRegistry<Connection>;
using DrainSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// State every session of one server shares.
struct Shared {
  std::shared_ptr<RequestHandler> handler;
  ServerLimits limits;
  std::size_t cap = 0;  // connections at most; set when serving starts
  std::vector<std::unique_ptr<Registry>> registries;  // one per serving context
  std::atomic<std::size_t> active{0};                 // connections open
  std::atomic<bool> draining{false};
  std::mutex drain_mutex;                     // guards drain_signal
  std::shared_ptr<DrainSignal> drain_signal;  // told when the last connection goes in a drain
  // Used by the accept loops only (they share a strand).
  LogThrottle accept_errors{kLogInterval};
  LogThrottle refusals{kLogInterval};

  // Takes the connection that has waited longest for its next request off its registry's list
  // (into `out`) and gives that registry; nothing when no connection waits.
  Registry* take_longest_waiting(std::weak_ptr<Connection>& out) {
    Registry* oldest = nullptr;
    Clock::time_point since = Clock::time_point::max();
    for (const auto& registry : registries) {
      if (auto s = registry->longest_wait(); s && *s < since) {
        since = *s;
        oldest = registry.get();
      }
    }
    if (oldest == nullptr || !oldest->take_longest_waiting(out)) return nullptr;
    return oldest;
  }

  void connection_gone() {
    if (active.fetch_sub(1) != 1 || !draining.load()) return;
    std::shared_ptr<DrainSignal> signal;
    {
      std::lock_guard lock(drain_mutex);
      signal = drain_signal;
    }
    if (signal) signal->try_send(boost::system::error_code{});
  }
};

Connection::Connection(Socket s, std::shared_ptr<Shared> shared_, std::size_t context_)
    : socket(std::move(s)),
      timer(socket.get_executor()),
      shared(std::move(shared_)),
      context(context_) {
  shared->active.fetch_add(1);
  // Waiting from now on: a burst of new connections can make room among the ones before it
  // even before their sessions start.
  shared->registries[context]->add(*this, Clock::now());
}

Connection::~Connection() {
  shared->registries[context]->remove(*this);
  boost::system::error_code ignored;
  socket.close(ignored);  // the descriptor is free before the slot is given back
  shared->connection_gone();
}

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
  std::string authorization;
  std::string head;

  Registry& registry = *shared.registries[c.context];

  for (;;) {
    if (shared.draining.load(std::memory_order_relaxed)) co_return;
    RequestParser parser(target, authorization);
    parser.header_limit(limits.header_limit);
    parser.body_limit(limits.body_limit);
    const Clock::time_point waiting_since = Clock::now();
    c.expires_at(waiting_since + limits.read_timeout);
    // Waiting for a request (and reading it) is what the server may cut short to make room.
    c.waiting = true;
    registry.begin_wait(c, waiting_since);
    auto [ec, read] =
        co_await http::async_read(c.socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    registry.end_wait(c);
    c.waiting = false;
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
        Request request{to_method(parser.verb()),
                        method_text,
                        split->path,
                        split->query,
                        parser.authorization(),
                        parser.authorization_fields()};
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

    // In a drain the connection ends with this reply.
    if (shared.draining.load(std::memory_order_relaxed)) keep_alive = false;
    ResponseHead fields{reply.status, reply.content_type, reply.body.size(), version, keep_alive};
    fields.extra = reply.fields;
    build_head(head, fields, http_date_now());
    std::array<asio::const_buffer, 2> out{
        asio::buffer(head), head_only ? asio::const_buffer() : asio::buffer(reply.body)};
    c.expires_after(limits.write_timeout);
    auto [wec, written] =
        co_await asio::async_write(c.socket, out, asio::as_tuple(asio::use_awaitable));
    if (!reply.logged) log_response(method_text, path, reply.status, start, reply.caller);
    shared.handler->answered(reply.tag, reply.status, Clock::now() - start);
    if (wec) co_return;
    if (!keep_alive) {
      co_await linger_close(c);
      co_return;
    }
  }
}

asio::awaitable<void> run_session(std::shared_ptr<Connection> c) {
  asio::co_spawn(c->socket.get_executor(), watchdog(c), asio::detached);
  struct Finish {
    Connection& c;
    ~Finish() { c.finish(); }  // also when the session fails: the watchdog must not linger
  } finish{*c};
  co_await serve_connection(*c, *c->shared);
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

asio::awaitable<void> close_waiting(std::weak_ptr<Connection> victim) {
  if (auto c = victim.lock()) c->close_if_waiting();
  co_return;
}

// Closes the connection that has waited longest for its next request, and resumes once its
// descriptor is free (so that accepting faster than connections close cannot run the process
// out of descriptors); false when no connection waits.
asio::awaitable<bool> make_room(Shared& shared) {
  std::weak_ptr<Connection> victim;
  Registry* registry = shared.take_longest_waiting(victim);
  if (registry == nullptr) co_return false;
  auto close = close_waiting(std::move(victim));
  co_await asio::co_spawn(registry->executor(), std::move(close), asio::use_awaitable);
  co_return true;
}

asio::awaitable<void> pause(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Accepts until the acceptor is closed (nothing) or fails for good (the error).
//
// A full server makes room for a new connection by closing the one that has waited longest for
// its next request: clients that hold idle connections cannot lock others out. Only when every
// connection has a request in hand is the new one closed at once.
asio::awaitable<std::optional<IoError>> accept_loop(std::shared_ptr<Listener> listener,
                                                    std::shared_ptr<Shared> shared,
                                                    std::shared_ptr<ServingPool> pool) {
  for (;;) {
    const std::size_t index = pool->next_index();
    asio::io_context& ctx = pool->context(index);
    auto [ec, socket] =
        co_await listener->acceptor.async_accept(ctx, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return std::nullopt;
    if (ec) {
      if (!is_transient_accept_error(ec)) co_return IoError::os(ec.value());
      // Out of descriptors or a connection that died in the backlog: keep serving the others.
      // Out of descriptors (the rest of the process took more than its share), the connection
      // that has waited longest gives its own back.
      const bool out_of_descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
      if (auto held = shared->accept_errors.admit(Clock::now())) {
        PIN_LOG_ERROR(kTarget, "accept on {} failed: {}{}", listener->description, ec.message(),
                      LogThrottle::held_back(*held));
      }
      if (!out_of_descriptors || !co_await make_room(*shared)) co_await pause(kAcceptRetryDelay);
      continue;
    }
    if (shared->active.load() >= shared->cap && !co_await make_room(*shared)) {
      if (auto held = shared->refusals.admit(Clock::now())) {
        PIN_LOG_WARN(kTarget, "connection refused: {} connections open, all of them busy{}",
                     shared->active.load(), LogThrottle::held_back(*held));
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    if (listener->tcp) {
      boost::system::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    auto connection = std::make_shared<Connection>(std::move(socket), shared, index);
    asio::co_spawn(ctx, run_session(std::move(connection)),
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
        pool(std::make_shared<ServingPool>(l.threads ? l.threads : ServingPool::default_threads())),
        shared(std::make_shared<Shared>()) {
    shared->limits = l;
    for (std::size_t i = 0; i < pool->size(); ++i)
      shared->registries.push_back(std::make_unique<Registry>(pool->context(i).get_executor()));
  }

  // Runs `f(registry)` on the serving thread of every registry.
  template <class F>
  void on_every_serving_thread(F f) {
    for (const auto& registry : shared->registries) {
      asio::post(registry->executor(), [f, r = registry.get()] { f(*r); });
    }
  }

  AcceptExecutor strand;
  ServerLimits limits;
  std::shared_ptr<ServingPool> pool;
  std::shared_ptr<Shared> shared;
  std::vector<std::shared_ptr<Listener>> listeners;
};

HttpServer::HttpServer(asio::any_io_executor executor, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(executor), limits)) {}

HttpServer::~HttpServer() {
  stop();
  impl_->pool->stop();
}

common::Result<void, IoError> HttpServer::listen(const ListenEndpoint& endpoint,
                                                 std::optional<std::uint32_t> socket_mode) {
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
  if (!ec && !tcp && socket_mode) {
    // Bound but not listening yet: nobody can connect before the mode is in place.
    const std::string& path = std::get<UnixPath>(endpoint).path;
    if (::chmod(path.c_str(), static_cast<mode_t>(*socket_mode)) != 0)
      ec.assign(errno, boost::system::system_category());
  }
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
  auto shared = impl_->shared;
  shared->handler = std::move(handler);
  const std::uint64_t descriptors = descriptor_limit();
  shared->cap = connection_cap(impl_->limits.max_connections, descriptors);
  PIN_LOG_INFO(kTarget, "serving at most {} connections ({} file descriptors)", shared->cap,
               descriptors);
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

asio::awaitable<std::size_t> HttpServer::drain(std::chrono::steady_clock::time_point deadline) {
  auto shared = impl_->shared;
  const auto executor = co_await asio::this_coro::executor;
  auto signal = std::make_shared<DrainSignal>(executor, 2);
  {
    std::lock_guard lock(shared->drain_mutex);
    shared->drain_signal = signal;
  }
  shared->draining.store(true);
  stop();
  // A connection that waits for a request is closed now; one with a request in hand closes
  // after its reply (the session sees `draining`).
  impl_->on_every_serving_thread([](Registry& r) {
    for (const auto& c : r.take_waiting()) c->close_if_waiting();
  });

  asio::steady_timer timer(executor, deadline);
  timer.async_wait([signal](boost::system::error_code ec) {
    if (!ec) signal->try_send(boost::system::error_code{});
  });
  while (shared->active.load() > 0 && Clock::now() < deadline) {
    co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
  }
  timer.cancel();

  const std::size_t left = shared->active.load();
  if (left > 0) {
    PIN_LOG_WARN(kTarget, "closing {} connections whose requests did not finish in time", left);
    impl_->on_every_serving_thread([](Registry& r) {
      for (const auto& c : r.all()) {
        boost::system::error_code ignored;
        c->socket.close(ignored);
      }
    });
  }
  co_return left;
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
