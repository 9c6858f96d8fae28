/*
 * Talks to the stack over HTTP: a wire builder turns an operation into a request, Impl::call sends
 * it through the connection pool, and a wire parser reads the reply. Impl::request joins these
 * steps, so many public methods just choose a builder and a parser. Operation environments are
 * sessions kept on the stack under a session id, and a handle dropped while still open sends an
 * abort from a detached task. Clients have to come from StackClient::open, which creates the pool
 * that requests go through.
 */
#include "stack/client.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/spawn.h"
#include "logger/logger.h"
#include "stack/client_wire.h"
#include "stack/http_pool.h"

namespace stack {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kLogTarget = "stack::client";

// With a wait shorter than this, the one request of wait_online still gets this long to answer,
// so that a stack which is up is found even by a zero time-out.
constexpr std::chrono::milliseconds kMinFirstRequest{1000};
}  // namespace

// Equal to kFullAccess in stack-sim/store.h, as default_value is to kDefaultAccess. They are
// separate literals, so a change to one has to be made in both places.
AccessString AccessString::full() {
  return AccessString{16777215};
}
AccessString AccessString::default_value() {
  return AccessString{14680031};
}

// `pool` is null after construction and is set by StackClient::open, so nothing may send a request
// before that.
struct StackClient::Impl {
  explicit Impl(const ObjId& dec_id) : id(dec_id) {}
  wire::ClientId id;  // the client's own application id, with its text
  Options options;
  std::shared_ptr<HttpPool> pool;
  mutable std::mutex device_mu;  // guards device only
  std::optional<LocalDevice> device;

  // One exchange; a non-2xx reply becomes its StackError. Every exchange is told to the
  // observer with its operation and outcome.
  asio::awaitable<StackResult<wire::HttpReply>> call(wire::HttpRequest req,
                                                     Clock::time_point deadline) {
    // Copied out first, because `req` is moved into the exchange and the observer still needs the
    // operation afterwards.
    const wire::Operation operation = req.operation;
    const auto start = Clock::now();
    const auto here = co_await asio::this_coro::executor;
    auto reply = co_await pool->exchange(std::move(req), deadline, here);
    // A failed exchange is already an error and passes through untouched. A reply with status 404,
    // say, becomes a StackError here, so callers that get a reply know it was 2xx.
    if (reply && (reply->status < 200 || reply->status > 299))
      reply = common::unexpected(wire::error_from_reply(reply->status, reply->body));
    // Runs before the body is parsed: a 2xx reply whose body the parser then rejects has still
    // been reported as Ok.
    if (options.observer) {
      const auto outcome = exchange_outcome(reply ? StackErrorCode::Ok : reply.error().code());
      options.observer->exchanged(operation, outcome, Clock::now() - start);
    }
    co_return reply;
  }
  // Not a coroutine, so the deadline counts from this call and not from the moment the result is
  // awaited.
  asio::awaitable<StackResult<wire::HttpReply>> call(wire::HttpRequest req) {
    return call(std::move(req), Clock::now() + options.request_timeout);
  }

  // The OpEnvSession constructor reports the opening. The matching close comes from whichever path
  // ends the session: ended(), abort() or send_abort.
  void environment_opened() const noexcept {
    if (options.observer) options.observer->environment_opened();
  }
  void environment_closed() const noexcept {
    if (options.observer) options.observer->environment_closed();
  }

  // One request and its parsed reply. `self` keeps the client alive while it runs; the
  // operations hand it over instead of being coroutines themselves, which saves a coroutine
  // frame per request.
  template <class T, class Parse>
  Task<T> request(std::shared_ptr<StackClient> /*self*/, wire::HttpRequest req, Parse parse) {
    // An error returns from here, so `parse` is handed successful replies only.
    CO_TRY_ASSIGN(const auto reply, co_await call(std::move(req)));
    co_return parse(reply);
  }
  // The same by `deadline` (time_point::max(): none).
  template <class T, class Parse>
  Task<T> request(std::shared_ptr<StackClient> /*self*/, wire::HttpRequest req, Parse parse,
                  Clock::time_point deadline) {
    CO_TRY_ASSIGN(const auto reply, co_await call(std::move(req), deadline));
    co_return parse(reply);
  }
};

namespace {
// Environment and root-state requests speak for the client's own application.
wire::OpEnvScope scope_of(const StackClient& client, std::uint64_t sid,
                          const std::optional<ObjId>& target_dec_id,
                          const std::optional<ObjId>& target) {
  // create_env passes 0 as `sid`, since the stack has not yet given out a session id at that
  // point.
  return wire::OpEnvScope{client.dec_id(), sid, target_dec_id, target};
}

// For operations whose answer is the status alone: a non-2xx reply was already turned into an
// error by Impl::call.
StackResult<void> ignore_body(const wire::HttpReply&) {
  return {};
}
}  // namespace

// ---- StackClient ----

StackClient::StackClient(asio::any_io_executor ex, ObjId dec_id, Options options)
    : ex_(std::move(ex)), dec_id_(dec_id), impl_(std::make_unique<Impl>(dec_id)) {
  impl_->options = std::move(options);
}

// Defaulted here and not in the class, because destroying the unique_ptr needs the complete type
// Impl, which is defined above.
StackClient::~StackClient() = default;

StackResult<std::shared_ptr<StackClient>> StackClient::open(asio::any_io_executor ex, ObjId dec_id,
                                                            Options options) {
  // Parsed before a client exists, so a malformed endpoint comes back as an error, which a
  // constructor could not return.
  STACK_TRY_ASSIGN(auto endpoint, wire::parse_endpoint(options.endpoint));
  // Has to be read before `options` is moved into the client on the next line.
  std::size_t max_idle = options.max_idle_connections;
  std::shared_ptr<StackClient> client(new StackClient(ex, dec_id, std::move(options)));
  client->impl_->pool = std::make_shared<HttpPool>(ex, std::move(endpoint), max_idle);
  return client;
}

asio::any_io_executor StackClient::executor() const {
  return impl_->pool->executor();
}

std::uint64_t StackClient::requests_sent() const {
  return impl_->pool->requests_sent();
}
std::uint64_t StackClient::connections_opened() const {
  return impl_->pool->connections_opened();
}

// Returns a copy taken under the lock. It is empty until wait_online has succeeded; get_device
// returns its answer without storing it here.
std::optional<LocalDevice> StackClient::local_device() const {
  std::lock_guard lock(impl_->device_mu);
  return impl_->device;
}

Task<LocalDevice> StackClient::get_device() {
  return impl_->request<LocalDevice>(shared_from_this(), wire::device_request(impl_->id),
                                     wire::parse_device);
}

// Asks for the device again and again until an answer parses, then stores it for local_device.
// Timeout and ConnectFailed mean "not up yet" and are retried until the deadline; other errors end
// the wait at once. With a time-out of 0 and a request_timeout of at least 1 s, the first request
// gets 1 s, and if it fails the deadline has passed, so no second one follows.
Task<void> StackClient::wait_online(std::chrono::seconds timeout) {
  // Keeps the client alive across the suspensions below, after which impl_ and ex_ are still used.
  auto self = shared_from_this();
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  const auto& opt = impl_->options;
  bool first = true;
  for (;;) {
    // Every request ends by the wait's deadline; the first one gets at least a short window.
    auto cut = first ? std::max(deadline, start + std::min<Clock::duration>(opt.request_timeout,
                                                                            kMinFirstRequest))
                     : deadline;
    first = false;
    // The earlier limit wins: with 2 s left of the wait and a request_timeout of 5 s, the request
    // is cut off after 2 s.
    auto reply = co_await impl_->call(wire::device_request(impl_->id),
                                      std::min(Clock::now() + opt.request_timeout, cut));
    StackResult<LocalDevice> device =
        reply ? wire::parse_device(reply.value())
              : StackResult<LocalDevice>(common::unexpected(std::move(reply).error()));
    if (device) {
      // Held just for the assignment. No co_await may come under this lock, since the coroutine
      // could resume on another thread than the one that locked it.
      std::lock_guard lock(impl_->device_mu);
      impl_->device = std::move(device).value();
      co_return StackResult<void>{};
    }
    const StackError& err = device.error();
    if (err.code() != StackErrorCode::Timeout && err.code() != StackErrorCode::ConnectFailed)
      co_return common::unexpected(err);
    PIN_LOG_DEBUG(kLogTarget, "stack not online yet: {}", err.to_string());
    // Reports Timeout even if the last attempt ended in ConnectFailed; that cause survives in the
    // text.
    auto timed_out = [&] {
      return StackError(StackErrorCode::Timeout, "stack not online within " +
                                                     std::to_string(timeout.count()) +
                                                     "s, last error: " + err.to_string());
    };
    if (Clock::now() >= deadline) co_return common::unexpected(timed_out());
    asio::steady_timer pause(ex_);
    // The pause is cut to the deadline, so a long not_online_pause cannot stretch the wait.
    pause.expires_at(std::min(Clock::now() + opt.not_online_pause, deadline));
    // as_tuple makes a cancelled timer return an error code, which is dropped here, instead of
    // throwing.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    // Checked again because the pause may have used up the rest; otherwise a request would start
    // with its deadline already past.
    if (Clock::now() >= deadline) co_return common::unexpected(timed_out());
  }
}

// The request is built during this call and sent once the returned task is awaited. The operations
// below that return impl_->request directly work the same way.
Task<NonGetObjectResponse> StackClient::get_object(ObjId id, std::optional<std::string> inner_path,
                                                   NonCommon common) {
  return impl_->request<NonGetObjectResponse>(
      shared_from_this(), wire::get_object_request(impl_->id, id, inner_path, common),
      wire::parse_get_object);
}

Task<NonPutObjectResponse> StackClient::put_object(
    ObjId id, std::optional<std::vector<std::uint8_t>> object_raw,
    std::optional<AccessString> access, NonCommon common) {
  return impl_->request<NonPutObjectResponse>(
      shared_from_this(), wire::put_object_request(impl_->id, id, object_raw, access, common),
      wire::parse_put_object);
}

Task<std::optional<std::vector<std::uint8_t>>> StackClient::delete_object(
    ObjId id, std::optional<std::string> inner_path, NonCommon common) {
  return impl_->request<std::optional<std::vector<std::uint8_t>>>(
      shared_from_this(), wire::delete_object_request(impl_->id, id, inner_path, common),
      wire::parse_delete_object);
}

Task<std::vector<ObjId>> StackClient::resolve_ood(ObjId object_id, std::optional<ObjId> owner_id,
                                                  std::optional<ObjId> target,
                                                  std::uint32_t flags) {
  return impl_->request<std::vector<ObjId>>(
      shared_from_this(), wire::resolve_ood_request(impl_->id, object_id, owner_id, target, flags),
      wire::parse_resolve_ood);
}

Task<NocStat> StackClient::noc_stat(std::optional<ObjId> target, std::uint32_t flags) {
  return impl_->request<NocStat>(
      shared_from_this(), wire::noc_stat_request(impl_->id, target, flags), wire::parse_noc_stat);
}

Task<ObjId> StackClient::publish_file(PublishFileRequest request) {
  const auto limit = impl_->options.publish_timeout;
  // Publishing has a limit of its own in place of request_timeout. A publish_timeout of zero or
  // less means no deadline.
  const auto deadline = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
  return impl_->request<ObjId>(shared_from_this(), wire::publish_file_request(impl_->id, request),
                               wire::parse_publish_file, deadline);
}

// ---- root state ----

namespace {
Task<std::uint64_t> create_op_env(StackClient& client, const wire::OpEnvScope& scope,
                                  std::string_view type, std::optional<AccessString> access) {
  return client.impl().request<std::uint64_t>(client.shared_from_this(),
                                              wire::create_op_env_request(scope, type, access),
                                              wire::parse_create_op_env);
}
}  // namespace

// Asks the stack for a session id and wraps it in a handle with the same target. If that fails no
// handle is made, so there is nothing to abort later.
template <class Env>
Task<Env> RootStateStub::create_env(std::string_view type, std::optional<AccessString> access) {
  auto client = client_;
  CO_TRY_ASSIGN(
      const std::uint64_t sid,
      co_await create_op_env(*client, scope_of(*client, 0, target_dec_id_, target_), type, access));
  co_return Env(client, sid, target_dec_id_, target_);
}

// The type string and the handle class belong together: "path" with the by-path operations of
// PathOpEnv, "single" with load and list of SingleOpEnv.
Task<PathOpEnv> RootStateStub::create_path_op_env(std::optional<AccessString> access) {
  return create_env<PathOpEnv>("path", access);
}

Task<SingleOpEnv> RootStateStub::create_single_op_env(std::optional<AccessString> access) {
  return create_env<SingleOpEnv>("single", access);
}

namespace {
// The abort of a dropped handle's session, on a task of its own that holds the client.
asio::awaitable<void> send_abort(std::shared_ptr<StackClient> client, wire::HttpRequest request,
                                 std::uint64_t sid) {
  // `client` is passed as a copy because it is needed again after the reply, to report the close.
  auto sent = co_await client->impl().request<void>(client, std::move(request), ignore_body);
  // Also when the abort failed: the node holds the session no longer, and the stack discards
  // it once it has been idle long enough.
  client->impl().environment_closed();
  // Only logged: the stack discards the session once it has been idle long enough.
  if (!sent)
    PIN_LOG_WARN(kLogTarget, "abort of operation environment {} failed: {}", sid,
                 sent.error().to_string());
}
}  // namespace

OpEnvSession::OpEnvSession(std::shared_ptr<StackClient> client, std::uint64_t sid,
                           std::optional<ObjId> target_dec_id, std::optional<ObjId> target)
    : client_(std::move(client)), sid_(sid), target_dec_id_(target_dec_id), target_(target) {
  // The move constructor does not repeat this: a moved session is still the same one and counts as
  // opened once.
  client_->impl().environment_opened();
}

// Marks the session as finished without sending anything. The open_ check keeps a repeated call
// from reporting a second close.
void OpEnvSession::ended() {
  if (!open_) return;
  open_ = false;
  client_->impl().environment_closed();
}

OpEnvSession::OpEnvSession(OpEnvSession&& other) noexcept
    : client_(std::move(other.client_)),
      sid_(other.sid_),
      target_dec_id_(other.target_dec_id_),
      target_(other.target_),
      open_(other.open_) {
  // Without this the destructor of the moved-from handle would take the session for its own and
  // try to abort it.
  other.open_ = false;
}

OpEnvSession& OpEnvSession::operator=(OpEnvSession&& other) noexcept {
  // Without this check a self-assignment would abort the handle's own session.
  if (this == &other) return *this;
  // Has to come before the members are overwritten, since the abort needs the old client and
  // session id.
  abort_detached();
  client_ = std::move(other.client_);
  sid_ = other.sid_;
  target_dec_id_ = other.target_dec_id_;
  target_ = other.target_;
  open_ = other.open_;
  other.open_ = false;
  return *this;
}

OpEnvSession::~OpEnvSession() {
  abort_detached();
}

// Starts the abort and returns without waiting for it, as a destructor cannot await. The spawned
// task owns the client and the finished request, so it needs nothing of this handle, which may be
// gone by the time it runs.
void OpEnvSession::abort_detached() noexcept {
  if (!is_open()) return;
  open_ = false;
  auto client = std::move(client_);
  try {
    auto request = wire::abort_request(scope_of(*client, sid_, target_dec_id_, target_));
    // Fetched beforehand: the co_spawn call moves `client` away in one of its arguments, and the
    // order in which arguments are evaluated is not fixed.
    const auto executor = client->executor();
    asio::co_spawn(executor, send_abort(std::move(client), std::move(request), sid_),
                   common::log_failure([sid = sid_](const std::string& what) {
                     PIN_LOG_WARN(kLogTarget, "abort of operation environment {} broke down: {}",
                                  sid, what);
                   }));
  } catch (...) {
    // Nothing to be done from a destructor (out of memory at most): the stack discards the
    // session once it has been idle long enough.
  }
}

Task<void> OpEnvSession::abort() {
  if (!is_open())
    co_return common::unexpected(
        StackError(StackErrorCode::ErrorState,
                   "operation environment " + std::to_string(sid_) + " is no longer open"));
  // Ended from here on: whatever the answer, the drop sends nothing more.
  open_ = false;
  // The lines after the await use this copy and no member of the handle.
  auto client = client_;
  auto aborted = co_await client->impl().request<void>(
      client, wire::abort_request(scope_of(*client, sid_, target_dec_id_, target_)), ignore_body);
  client->impl().environment_closed();
  co_return aborted;
}

namespace {
// Replies differ in the field that holds the id: get_by_path and remove_with_path read "value",
// set_with_path reads "prev_value".
StackResult<std::optional<ObjId>> parse_value(const wire::HttpReply& r) {
  return wire::parse_optional_id(r, "value");
}
StackResult<std::optional<ObjId>> parse_prev_value(const wire::HttpReply& r) {
  return wire::parse_optional_id(r, "prev_value");
}
}  // namespace

// Unlike abort(), the path operations do not check whether the session is open. They need a handle
// that has not been moved from, since moving leaves client_ null.
Task<std::optional<ObjId>> PathOpEnv::get_by_path(std::string full_path) {
  return client_->impl().request<std::optional<ObjId>>(
      client_,
      wire::get_by_path_request(scope_of(*client_, sid_, target_dec_id_, target_), full_path),
      parse_value);
}

Task<std::optional<ObjId>> PathOpEnv::set_with_path(std::string full_path, ObjId value,
                                                    std::optional<ObjId> prev_value,
                                                    bool auto_insert) {
  return client_->impl().request<std::optional<ObjId>>(
      client_,
      wire::set_with_path_request(scope_of(*client_, sid_, target_dec_id_, target_), full_path,
                                  value, prev_value, auto_insert),
      parse_prev_value);
}

Task<std::optional<ObjId>> PathOpEnv::remove_with_path(std::string full_path,
                                                       std::optional<ObjId> prev_value) {
  return client_->impl().request<std::optional<ObjId>>(
      client_,
      wire::remove_with_path_request(scope_of(*client_, sid_, target_dec_id_, target_), full_path,
                                     prev_value),
      parse_value);
}

// The handle has to outlive this task, because ended() is called on it once the reply is in. After
// success its destructor sends no abort.
Task<CommitResult> PathOpEnv::commit() {
  auto client = client_;
  auto committed = co_await client->impl().request<CommitResult>(
      client, wire::commit_request(scope_of(*client, sid_, target_dec_id_, target_)),
      wire::parse_commit);
  // A failed commit leaves the session open on the stack: the drop aborts it.
  if (committed) ended();
  co_return committed;
}

// Yields success or an error and nothing of the map; its entries are read with list().
Task<void> SingleOpEnv::load(ObjId object_map_id) {
  return client_->impl().request<void>(
      client_, wire::load_request(scope_of(*client_, sid_, target_dec_id_, target_), object_map_id),
      ignore_body);
}

// The request names the session but no map, so what is listed depends on what the session holds on
// the stack.
Task<std::vector<MapEntry>> SingleOpEnv::list() {
  return client_->impl().request<std::vector<MapEntry>>(
      client_, wire::list_request(scope_of(*client_, sid_, target_dec_id_, target_)),
      wire::parse_list);
}

}  // namespace stack
