// Client of the reporting service: turns a pin report into a CyfsInfo and calls
// /proto.DoriService/UpdateCyfsInfo, retrying with back-off until the service answers "ok".
//
// Calls are synchronous (the grpc++ blocking stub); the caller is the reporting thread. A
// std::stop_token given to the calls cancels a call in flight and cuts a back-off wait short.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <grpcpp/support/status.h>

#include "common/backoff.h"
#include "common/meta.h"
#include "common/result.h"
#include "prox_client/channel_security.h"
#include "prox_client/pb/dori.grpc.pb.h"
#include "prox_client/pb/dori.pb.h"

namespace grpc {
class Channel;
}

namespace prox_client::transfer {

// gRPC status codes, with their wire numbers.
enum class Code {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};
std::string_view code_name(Code code);

// A failed call: unreachable service, transport failure or a non-OK status.
struct Rpc {
  Code code;
  std::string message;
  bool operator==(const Rpc&) const = default;
};
// The next three are kept for completeness of the error set; this client never produces them.
struct Certificate {
  std::string text;
  bool operator==(const Certificate&) const = default;
};
struct Transport {
  std::string text;
  bool operator==(const Transport&) const = default;
};
struct Io {
  std::string text;
  bool operator==(const Io&) const = default;
};
// "http://" + endpoint is not a URI a channel can be built from.
struct InvalidUri {
  std::string endpoint;
  std::string reason;
  bool operator==(const InvalidUri&) const = default;
};
// The service answered with a status other than "ok".
struct SendFailed {
  bool operator==(const SendFailed&) const = default;
};
// The call took longer than the connection's time-out.
struct Timeout {
  bool operator==(const Timeout&) const = default;
};

struct Error {
  std::variant<Rpc, Certificate, Transport, Io, InvalidUri, SendFailed, Timeout> kind;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }
  template <class K>
  const K* get() const {
    return std::get_if<K>(&kind);
  }
  // The only text form (texts quoted and escaped), e.g. `Rpc(Status { code: Unavailable, message:
  // "..." })`, `SendFailed`, `InvalidUri("<endpoint>", "<reason>")`.
  std::string debug() const;
  bool operator==(const Error&) const = default;
};

using Duration = std::chrono::milliseconds;

// The channel target "host:port" for "http://" + endpoint, or why there is none (InvalidUri).
common::Result<std::string, Error> channel_target(std::string_view endpoint);

// What one call came to, from its status, the reply the service sent (decoded by gRPC; a reply
// that does not decode fails the call) and whether a time-out was set and passed. Success only
// for a call in time whose reply status is exactly "ok".
common::Result<void, Error> call_outcome(const grpc::Status& status,
                                         const proto::CyfsInfoResp& reply, bool has_timeout,
                                         bool too_slow);

// Sees the outcome of every single call of a retrying send.
using CallObserver = std::function<void(const common::Result<void, Error>&)>;

// One attempt's client; made fresh for every attempt by TransferConnection::client().
class Transfer {
 public:
  proto::CyfsInfo build_cyfs_info(const common::CyfsPinInfo& p) const;

  // One call. Success only for the exact status "ok"; a call slower than the time-out is a
  // Timeout even when the service accepted it.
  common::Result<void, Error> send_cyfs_info(const common::CyfsPinInfo& p,
                                             std::stop_token stop = {});

 private:
  friend class TransferConnection;
  Transfer(std::optional<Duration> timeout, std::string device_id, std::string owner_id,
           std::shared_ptr<grpc::Channel> channel);

  std::optional<Duration> timeout_;
  std::string device_id_;
  std::string owner_id_;
  std::unique_ptr<proto::DoriService::Stub> client_;
};

// Long-lived client state: a lazily connected HTTP/2 channel, plain or TLS (nothing is dialled
// until the first call; a failed connection is tried again on later calls) and the two ids.
class TransferConnection {
 public:
  // Fails with InvalidUri when "http://" + endpoint is not a valid URI or names no usable host
  // and port.
  static common::Result<TransferConnection, Error> create(std::string_view device_id,
                                                          std::string_view owner_id,
                                                          std::string_view endpoint,
                                                          std::optional<Duration> timeout,
                                                          const ChannelSecurity& security = {});

  Transfer client() const;

  // Sends until the service accepts the report or the back-off gives up (15 min by default);
  // returns the last error then. A stop returns the last error at once. `observe` sees each
  // call's outcome. With `cancel_call` given, `stop` only ends a back-off wait (and starts no
  // further call) while the call in flight runs on until it ends or `cancel_call` is requested:
  // a graceful stop lets the current call finish.
  common::Result<void, Error> put_cyfs_info_with_retry(
      const common::CyfsPinInfo& p, std::stop_token stop = {}, const CallObserver& observe = {},
      std::optional<std::stop_token> cancel_call = std::nullopt) const;

  // The channel target, "host:port".
  const std::string& target() const { return target_; }
  std::optional<Duration> timeout() const { return timeout_; }
  // Whether the channel speaks TLS.
  bool tls() const { return tls_; }
  // Replaces the back-off parameters (tests use short ones).
  void set_backoff(common::BackoffParams params) { backoff_ = params; }

 private:
  TransferConnection() = default;

  std::shared_ptr<grpc::Channel> channel_;
  std::string target_;
  std::optional<Duration> timeout_;
  std::string device_id_;
  std::string owner_id_;
  common::BackoffParams backoff_;
  bool tls_ = false;
};

}  // namespace prox_client::transfer
