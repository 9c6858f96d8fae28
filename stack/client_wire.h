// The request and reply forms of the stack client, free of any I/O: how each operation becomes
// an HTTP request (method, target, headers in their fixed order, body) and how a reply becomes
// a value or a StackError. Wire reference: stack/PROTOCOL.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stack/client.h"
#include "stack/client_observer.h"

namespace stack::wire {

enum class HttpMethod { Get, Put, Post, Delete };

using stack::Operation;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string target;  // path below the endpoint, e.g. "/non/"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::string body;
  std::string content_type;                    // empty: no Content-Type header
  Operation operation = Operation::GetDevice;  // not sent: set by each builder below

  // The value of the first header called `name` (exact name as built here).
  const std::string* header(std::string_view name) const;
};

struct HttpReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header called `name`, compared without regard to case.
  const std::string* header(std::string_view name) const;
};

// Where the stack listens; from an endpoint text such as "http://127.0.0.1:1318".
struct Endpoint {
  std::string host;
  std::uint16_t port = 80;
  std::string base_path;  // prefix of every target, without a trailing '/'; usually empty
  bool operator==(const Endpoint&) const = default;
};
// Only "http" URLs with a host; no user info, query or fragment. InvalidParam otherwise.
StackResult<Endpoint> parse_endpoint(std::string_view text);

// Percent-encodes everything but RFC 3986 unreserved characters and '/'.
std::string percent_encode_path(std::string_view path);

std::string_view level_text(NonApiLevel level);
std::string_view level_text(NdnApiLevel level);

// The error of a non-2xx reply: the JSON error form when the body holds one, else a code
// derived from the status.
StackError error_from_reply(unsigned status, std::string_view body);
StackErrorCode code_for_status(unsigned status);
// The status a server answers a failure with (the inverse of code_for_status; other codes: 500).
unsigned status_for_code(StackErrorCode code);

// The application and environment that a root-state or environment request speaks for.
struct OpEnvScope {
  ObjId dec_id;  // the client's own application
  std::uint64_t sid = 0;
  std::optional<ObjId> target_dec_id;
  std::optional<ObjId> target;
};

// The client's own application id, used when a request names none, with its text computed once
// (it goes into every request).
struct ClientId {
  ClientId(const ObjId& id) : id(id), text(id.to_base58()) {}  // NOLINT: implicit on purpose
  ObjId id;
  std::string text;
};

// Request builders.
HttpRequest get_object_request(const ClientId& client, const ObjId& id,
                               const std::optional<std::string>& inner_path,
                               const NonCommon& common);
HttpRequest put_object_request(const ClientId& client, const ObjId& id,
                               const std::optional<std::vector<std::uint8_t>>& object_raw,
                               std::optional<AccessString> access, const NonCommon& common);
HttpRequest delete_object_request(const ClientId& client, const ObjId& id,
                                  const std::optional<std::string>& inner_path,
                                  const NonCommon& common);
HttpRequest device_request(const ClientId& client);
HttpRequest resolve_ood_request(const ClientId& client, const ObjId& object_id,
                                const std::optional<ObjId>& owner_id,
                                const std::optional<ObjId>& target, std::uint32_t flags);
HttpRequest noc_stat_request(const ClientId& client, const std::optional<ObjId>& target,
                             std::uint32_t flags);
HttpRequest publish_file_request(const ClientId& client, const PublishFileRequest& request);
// `op_env_type`: "path", "single" or "isolate-path". `scope.sid` is not used.
HttpRequest create_op_env_request(const OpEnvScope& scope, std::string_view op_env_type,
                                  std::optional<AccessString> access);
HttpRequest get_by_path_request(const OpEnvScope& scope, std::string_view full_path);
HttpRequest set_with_path_request(const OpEnvScope& scope, std::string_view full_path,
                                  const ObjId& value, const std::optional<ObjId>& prev_value,
                                  bool auto_insert);
HttpRequest remove_with_path_request(const OpEnvScope& scope, std::string_view full_path,
                                     const std::optional<ObjId>& prev_value);
HttpRequest commit_request(const OpEnvScope& scope);
HttpRequest abort_request(const OpEnvScope& scope);
HttpRequest load_request(const OpEnvScope& scope, const ObjId& object_map_id);
HttpRequest list_request(const OpEnvScope& scope);

// Reply parsers for 2xx replies. Missing or mistyped items are InvalidData.
StackResult<NonGetObjectResponse> parse_get_object(const HttpReply& reply);
StackResult<NonPutObjectResponse> parse_put_object(const HttpReply& reply);
StackResult<std::optional<std::vector<std::uint8_t>>> parse_delete_object(const HttpReply& reply);
// Decodes the device object of the body.
StackResult<LocalDevice> parse_device(const HttpReply& reply);
StackResult<std::vector<ObjId>> parse_resolve_ood(const HttpReply& reply);
StackResult<NocStat> parse_noc_stat(const HttpReply& reply);
StackResult<ObjId> parse_publish_file(const HttpReply& reply);
// A positive "sid".
StackResult<std::uint64_t> parse_create_op_env(const HttpReply& reply);
// The object id under `key` ("value" or "prev_value"); absent or null: nothing.
StackResult<std::optional<ObjId>> parse_optional_id(const HttpReply& reply, std::string_view key);
StackResult<CommitResult> parse_commit(const HttpReply& reply);
// The entries of kind "map"; entries of other kinds are passed over.
StackResult<std::vector<MapEntry>> parse_list(const HttpReply& reply);

}  // namespace stack::wire
