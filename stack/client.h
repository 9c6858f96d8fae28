// Client of the object stack's HTTP request protocol (see stack/PROTOCOL.md).
// Every operation is a coroutine on the client's executor; failures come back as StackError,
// never as exceptions: a refused or broken connection is ConnectFailed, a request that takes
// longer than the client's request time-out (the publish: its own, by default none) is Timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "stack/client_observer.h"
#include "stack/obj_id.h"
#include "stack/stack_error.h"

namespace stack {

template <class T>
using Task = boost::asio::awaitable<StackResult<T>>;

// Access permissions of a stored object, sent as decimal text.
struct AccessString {
  std::uint32_t value = 0;
  static AccessString full();           // every permission for every group
  static AccessString default_value();  // the stack's default for new objects
  bool operator==(const AccessString&) const = default;
};

enum class NonApiLevel { Noc, Non, Router };  // "noc", "non", "router"
enum class NdnApiLevel { Ndc, Ndn, Router };  // "ndc", "ndn", "router"

// Items shared by the named-object store's requests.
struct NonCommon {
  std::optional<std::string> req_path;
  std::optional<std::string> source;
  std::optional<ObjId> dec_id;  // absent: the client's own application id
  NonApiLevel level = NonApiLevel::Noc;
  std::optional<ObjId> target;
  std::uint32_t flags = 0;
};

struct NonGetObjectResponse {
  ObjId object_id;
  std::vector<std::uint8_t> object_raw;
  std::optional<std::uint64_t> update_time;
  std::optional<std::uint64_t> expires_time;
  std::optional<std::uint32_t> attributes;
};

struct NonPutObjectResponse {
  std::string result;  // "cyfs-result": "Accept", "Updated", "AlreadyExists" or "Merged"
  std::optional<std::uint64_t> update_time;
  std::optional<std::uint64_t> expires_time;
};

// The device this client's stack runs on, as learned while coming online.
struct LocalDevice {
  ObjId device_id;
  std::optional<ObjId> owner;
  std::vector<std::uint8_t> raw;  // the encoded device object
};

struct NocStat {
  std::uint64_t count = 0;
  std::uint64_t storage_size = 0;
};

// A request to publish a local file or directory through the transfer service.
struct PublishFileRequest {
  ObjId owner;
  std::string local_path;
  std::uint32_t chunk_size = 4 * 1024 * 1024;
  std::uint32_t chunk_method = 0;  // 0: the stack's default ("track")
  std::optional<AccessString> access;
  std::optional<ObjId> file_id;
  std::optional<ObjId> dec_id;  // absent: the client's own application id
  NdnApiLevel level = NdnApiLevel::Ndc;
  std::optional<ObjId> target;
  std::vector<std::string> referer_object;
  std::optional<std::string> req_path;
  std::uint32_t flags = 0;
};

struct CommitResult {
  ObjId root;
  ObjId dec_root;
  std::uint64_t revision = 0;
};

// One entry of a loaded object map.
struct MapEntry {
  std::string name;
  ObjId id;
};

class StackClient;

// One operation-environment session on the root state: the client that opened it, the session
// id the stack gave it and the scope its requests speak for. Both kinds of environment are one
// session each.
//
// The handle owns its session. Dropping a handle whose session is still open (neither committed
// nor aborted) aborts the session: the abort is sent from a task of its own on the client's
// executor, which keeps the client alive until the abort has gone out, so the dropping thread
// never waits and no exception leaves the destructor (a failed abort is only logged; the stack
// discards idle sessions in the end). A move hands the session over: the moved-from handle owns
// nothing and sends nothing.
class OpEnvSession {
 public:
  OpEnvSession(OpEnvSession&& other) noexcept;
  // Aborts this handle's own open session (as a drop does), then takes over `other`'s.
  OpEnvSession& operator=(OpEnvSession&& other) noexcept;
  OpEnvSession(const OpEnvSession&) = delete;
  OpEnvSession& operator=(const OpEnvSession&) = delete;
  ~OpEnvSession();

  std::uint64_t sid() const { return sid_; }
  // True until the session is committed or aborted (or handed to another handle).
  bool is_open() const { return client_ != nullptr && open_; }
  // Ends the session and discards its changes. The session counts as ended from the call on,
  // whatever the answer: nothing more is sent for it. ErrorState on a session no longer open.
  Task<void> abort();

 protected:
  // A session the stack just created: open for the client's observer until it is committed, or
  // an abort of it was answered.
  OpEnvSession(std::shared_ptr<StackClient> client, std::uint64_t sid,
               std::optional<ObjId> target_dec_id, std::optional<ObjId> target);

  // The stack ended the session (a commit succeeded): nothing is sent for it any more.
  void ended();

  std::shared_ptr<StackClient> client_;
  std::uint64_t sid_;
  std::optional<ObjId> target_dec_id_;
  std::optional<ObjId> target_;

 private:
  // Sends the abort of an open session from a detached task and lets go of the session.
  void abort_detached() noexcept;

  bool open_ = true;
};

// A path operation environment of the root state. Changes become visible only on commit(); a
// handle dropped without a commit aborts its session (and so discards the changes). A failed
// commit leaves the session open.
class PathOpEnv : public OpEnvSession {
 public:
  Task<std::optional<ObjId>> get_by_path(std::string full_path);
  // Sets full_path to value; with auto_insert, missing parent elements are created.
  Task<std::optional<ObjId>> set_with_path(std::string full_path, ObjId value,
                                           std::optional<ObjId> prev_value, bool auto_insert);
  Task<std::optional<ObjId>> remove_with_path(std::string full_path,
                                              std::optional<ObjId> prev_value);
  Task<CommitResult> commit();

 private:
  friend class RootStateStub;
  using OpEnvSession::OpEnvSession;
};

// A single-object operation environment: loads one object map and lists its entries.
class SingleOpEnv : public OpEnvSession {
 public:
  Task<void> load(ObjId object_map_id);
  Task<std::vector<MapEntry>> list();

 private:
  friend class RootStateStub;
  using OpEnvSession::OpEnvSession;
};

// The root state of an application on a device (absent: the stack's own defaults).
class RootStateStub {
 public:
  RootStateStub(std::shared_ptr<StackClient> client, std::optional<ObjId> target,
                std::optional<ObjId> target_dec_id)
      : client_(std::move(client)), target_(target), target_dec_id_(target_dec_id) {}

  Task<PathOpEnv> create_path_op_env(std::optional<AccessString> access = std::nullopt);
  Task<SingleOpEnv> create_single_op_env(std::optional<AccessString> access = std::nullopt);

 private:
  // Opens a session of `type` ("path" or "single") as an Env.
  template <class Env>
  Task<Env> create_env(std::string_view type, std::optional<AccessString> access);

  std::shared_ptr<StackClient> client_;
  std::optional<ObjId> target_;
  std::optional<ObjId> target_dec_id_;
};

class StackClient : public std::enable_shared_from_this<StackClient> {
 public:
  struct Options {
    std::string endpoint = "http://127.0.0.1:1318";
    // Time limit of every request but the publish...
    std::chrono::milliseconds request_timeout{60000};
    // ...and of a publish, which the stack answers only once it has hashed the whole tree; 0:
    // none, the publish waits as long as its connection lives.
    std::chrono::milliseconds publish_timeout{0};
    std::chrono::milliseconds not_online_pause{5000};  // pause after codes 3 and 35
    // Kept-alive connections held between requests; a walk of a published tree keeps up to 16
    // requests in flight.
    std::size_t max_idle_connections = 16;
    // Told of every exchange and of the operation environments opened and ended; none: nobody
    // is told.
    std::shared_ptr<ClientObserver> observer;
  };

  // Creates a client for application `dec_id`. Nothing is dialled until the first request.
  static StackResult<std::shared_ptr<StackClient>> open(boost::asio::any_io_executor ex,
                                                        ObjId dec_id, Options options);
  static StackResult<std::shared_ptr<StackClient>> open(boost::asio::any_io_executor ex,
                                                        ObjId dec_id) {
    return open(std::move(ex), dec_id, Options{});
  }
  ~StackClient();

  const ObjId& dec_id() const { return dec_id_; }
  // The strand every exchange of this client runs on. Coroutines running there make their
  // requests without being carried over to it and back, and share state without locks.
  boost::asio::any_io_executor executor() const;

  // Repeats the local-device request until a device comes back: after codes 3 or 35 it pauses
  // and asks again, any other failure ends the wait, and the wait fails with Timeout once
  // `timeout` has passed (at least one request is always made).
  Task<void> wait_online(std::chrono::seconds timeout);
  // The device learned by wait_online (present once it succeeded).
  std::optional<LocalDevice> local_device() const;
  Task<LocalDevice> get_device();

  // Named-object store.
  Task<NonGetObjectResponse> get_object(ObjId id, std::optional<std::string> inner_path,
                                        NonCommon common = {});
  // With object_raw absent this only updates the stored object's access (metadata).
  Task<NonPutObjectResponse> put_object(ObjId id,
                                        std::optional<std::vector<std::uint8_t>> object_raw,
                                        std::optional<AccessString> access, NonCommon common = {});
  Task<std::optional<std::vector<std::uint8_t>>> delete_object(
      ObjId id, std::optional<std::string> inner_path, NonCommon common = {});

  // Utility service.
  Task<std::vector<ObjId>> resolve_ood(ObjId object_id, std::optional<ObjId> owner_id,
                                       std::optional<ObjId> target = std::nullopt,
                                       std::uint32_t flags = 0);
  Task<NocStat> noc_stat(std::optional<ObjId> target = std::nullopt, std::uint32_t flags = 0);

  // Transfer service.
  Task<ObjId> publish_file(PublishFileRequest request);

  // Root state of this client's application (or of target_dec_id).
  RootStateStub root_state(std::optional<ObjId> target = std::nullopt,
                           std::optional<ObjId> target_dec_id = std::nullopt) {
    return RootStateStub(shared_from_this(), target, target_dec_id);
  }

  // Counters for tests and benchmarks: requests sent and TCP connections opened.
  std::uint64_t requests_sent() const;
  std::uint64_t connections_opened() const;

  // Internal: one HTTP exchange (used by the environment handles). Defined in client.cpp.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  StackClient(boost::asio::any_io_executor ex, ObjId dec_id, Options options);
  boost::asio::any_io_executor ex_;
  ObjId dec_id_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace stack
