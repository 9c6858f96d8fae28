#include "prox_client/transfer.h"

#include <boost/url/parse.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include "logger/logger.h"

namespace prox_client::transfer {

namespace {

constexpr const char* kLogTarget = "prox_client::transfer";

// gRPC's own messages, in the node's log: over TLS gRPC writes a line of its own to standard
// error at every failed handshake, which the reporting thread already reports once per distinct
// error. Its errors become warnings, the rest debug lines, under the target "grpc".
void log_grpc_message(gpr_log_func_args* args) {
  const logger::Level level =
      args->severity == GPR_LOG_SEVERITY_ERROR ? logger::Level::Warn : logger::Level::Debug;
  PIN_LOG(level, "grpc", "{}", args->message ? args->message : "");
}

Error invalid_uri(std::string_view endpoint, std::string reason) {
  return Error{InvalidUri{std::string(endpoint), std::move(reason)}};
}

}  // namespace

common::Result<std::string, Error> channel_target(std::string_view endpoint) {
  const std::string uri = "http://" + std::string(endpoint);
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return common::unexpected(invalid_uri(endpoint, parsed.error().message()));
  const auto& u = *parsed;
  // An authority must end at '/' (the parser would read "host:90x" as port 90 and path "x").
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
    return common::unexpected(invalid_uri(endpoint, "invalid authority"));
  }
  const auto host = u.encoded_host();
  if (host.empty()) return common::unexpected(invalid_uri(endpoint, "empty host"));
  // A resolver gets the host as it is: escapes and future IP literals mean nothing to it.
  if (host.find('%') != std::string_view::npos ||
      u.host_type() == boost::urls::host_type::ipvfuture) {
    return common::unexpected(invalid_uri(endpoint, "invalid host"));
  }
  unsigned port = 80;
  if (u.has_port() && !u.port().empty()) {
    const auto text = u.port();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port > 65535) {
      return common::unexpected(invalid_uri(endpoint, "invalid port"));
    }
  }
  return fmt::format("{}:{}", std::string_view(host), port);
}

namespace {

Code to_code(grpc::StatusCode code) {
  const int n = static_cast<int>(code);
  return n >= 0 && n <= static_cast<int>(Code::Unauthenticated) ? static_cast<Code>(n)
                                                                : Code::Unknown;
}

}  // namespace

std::string_view code_name(Code code) {
  switch (code) {
    case Code::Ok:
      return "Ok";
    case Code::Cancelled:
      return "Cancelled";
    case Code::Unknown:
      return "Unknown";
    case Code::InvalidArgument:
      return "InvalidArgument";
    case Code::DeadlineExceeded:
      return "DeadlineExceeded";
    case Code::NotFound:
      return "NotFound";
    case Code::AlreadyExists:
      return "AlreadyExists";
    case Code::PermissionDenied:
      return "PermissionDenied";
    case Code::ResourceExhausted:
      return "ResourceExhausted";
    case Code::FailedPrecondition:
      return "FailedPrecondition";
    case Code::Aborted:
      return "Aborted";
    case Code::OutOfRange:
      return "OutOfRange";
    case Code::Unimplemented:
      return "Unimplemented";
    case Code::Internal:
      return "Internal";
    case Code::Unavailable:
      return "Unavailable";
    case Code::DataLoss:
      return "DataLoss";
    case Code::Unauthenticated:
      return "Unauthenticated";
  }
  return "Unknown";
}

std::string Error::debug() const {
  struct Visitor {
    std::string operator()(const Rpc& e) const {
      return fmt::format("Rpc(Status {{ code: {}, message: {:?} }})", code_name(e.code), e.message);
    }
    std::string operator()(const Certificate& e) const {
      return fmt::format("Certificate({:?})", e.text);
    }
    std::string operator()(const Transport& e) const {
      return fmt::format("Transport({:?})", e.text);
    }
    std::string operator()(const Io& e) const { return fmt::format("Io({:?})", e.text); }
    std::string operator()(const InvalidUri& e) const {
      return fmt::format("InvalidUri({:?}, {:?})", e.endpoint, e.reason);
    }
    std::string operator()(const SendFailed&) const { return "SendFailed"; }
    std::string operator()(const Timeout&) const { return "Timeout"; }
  };
  return std::visit(Visitor{}, kind);
}

Transfer::Transfer(std::optional<Duration> timeout, std::string device_id, std::string owner_id,
                   std::shared_ptr<grpc::Channel> channel)
    : timeout_(timeout),
      device_id_(std::move(device_id)),
      owner_id_(std::move(owner_id)),
      client_(proto::DoriService::NewStub(std::move(channel))) {}

proto::CyfsInfo Transfer::build_cyfs_info(const common::CyfsPinInfo& p) const {
  proto::CyfsInfo info;
  info.set_id(p.id);
  info.set_pubkey(p.pubkey);
  info.set_file_id(p.file_id);
  for (const auto& leaf : p.leafs) {
    auto* l = info.add_leafs();
    l->set_path(leaf.path);
    l->set_file_id(leaf.file_id);
  }
  info.set_owner_id(owner_id_);
  info.set_device_id(device_id_);
  return info;
}

common::Result<void, Error> Transfer::send_cyfs_info(const common::CyfsPinInfo& p,
                                                     std::stop_token stop) {
  const auto request = build_cyfs_info(p);
  const auto start = std::chrono::steady_clock::now();
  grpc::ClientContext ctx;
  // gRPC takes deadlines on the system clock only.
  if (timeout_) ctx.set_deadline(std::chrono::system_clock::now() + *timeout_);
  // A stop must not wait for a slow service.
  std::stop_callback cancel(stop, [&ctx] { ctx.TryCancel(); });
  proto::CyfsInfoResp reply;
  const grpc::Status status = client_->UpdateCyfsInfo(&ctx, request, &reply);
  const bool too_slow = timeout_ && std::chrono::steady_clock::now() - start > *timeout_;
  return call_outcome(status, reply, timeout_.has_value(), too_slow);
}

common::Result<void, Error> call_outcome(const grpc::Status& status,
                                         const proto::CyfsInfoResp& reply, bool has_timeout,
                                         bool too_slow) {
  if (!status.ok()) {
    // The deadline is the time-out: running into it is the time-out, not a service failure.
    // (gRPC may report it a little before our own clock says the time is up.)
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && has_timeout) {
      return common::unexpected(Error{Timeout{}});
    }
    return common::unexpected(Error{Rpc{to_code(status.error_code()), status.error_message()}});
  }
  if (too_slow) return common::unexpected(Error{Timeout{}});
  if (reply.status() == "ok") return {};
  PIN_LOG_INFO(kLogTarget, "send metrics error :res {:?}", reply.status());
  return common::unexpected(Error{SendFailed{}});
}

common::Result<TransferConnection, Error> TransferConnection::create(
    std::string_view device_id, std::string_view owner_id, std::string_view endpoint,
    std::optional<Duration> timeout, const ChannelSecurity& security) {
  auto target = channel_target(endpoint);
  if (!target) return common::unexpected(std::move(target).error());

  grpc::ChannelArguments args;
  // The service is reached directly; proxy variables of the environment are not for it.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // A refused connection is tried again on the next call rather than after gRPC's own
  // back-off (up to two minutes), which would swallow the retries of our back-off.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);

  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  if (security.tls) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = security.root_certs;
    tls.pem_cert_chain = security.cert_chain;
    tls.pem_private_key = security.private_key;
    credentials = grpc::SslCredentials(tls);
    static std::once_flag routed;
    std::call_once(routed, [] { gpr_set_log_function(log_grpc_message); });
    // The name checked in the service's certificate (and sent as SNI), when it is not the host
    // the node dials.
    if (!security.server_name.empty()) args.SetSslTargetNameOverride(security.server_name);
  }

  TransferConnection conn;
  conn.target_ = std::move(target).value();
  conn.channel_ = grpc::CreateCustomChannel(conn.target_, credentials, args);
  conn.tls_ = security.tls;
  conn.timeout_ = timeout;
  conn.device_id_ = std::string(device_id);
  conn.owner_id_ = std::string(owner_id);
  return conn;
}

Transfer TransferConnection::client() const {
  return Transfer(timeout_, device_id_, owner_id_, channel_);
}

common::Result<void, Error> TransferConnection::put_cyfs_info_with_retry(
    const common::CyfsPinInfo& p, std::stop_token stop, const CallObserver& observe,
    std::optional<std::stop_token> cancel_call) const {
  const std::stop_token cancel = cancel_call.value_or(stop);
  common::ExponentialBackoff policy(backoff_);
  std::mutex mu;
  std::condition_variable_any cv;
  auto sleep = [&](std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, wait, [] { return false; });
    return !stop.stop_requested();
  };
  return common::retry(
      policy,
      [&] {
        auto sent = client().send_cyfs_info(p, cancel);
        if (observe) observe(sent);
        return sent;
      },
      sleep);
}

}  // namespace prox_client::transfer
