/*
 * Turns typed stack calls into HttpRequest values and HttpReply values into typed results or a
 * StackError; nothing is sent from here. Request builders write the headers, add a JSON or raw
 * body where the call has one, and tag the request with its operation. Reply parsers check the
 * presence and type of the fields they need and report a mismatch as InvalidData, while
 * error_from_reply derives an error from a status and body. For an op-env, the sid read by
 * parse_create_op_env has to be in the OpEnvScope given to the later builders, since they send it
 * with every request. The functions share no mutable state, so data passes only through arguments
 * and results.
 */
#include "stack/client_wire.h"

#include <array>
#include <charconv>
#include <limits>
#include <type_traits>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/text.h"
#include "stack/device_file.h"

namespace stack::wire {
namespace json = boost::json;

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kOctets = "application/octet-stream";

// Marks a reply that breaks the expected format. A bad endpoint text supplied by the caller gets
// InvalidParam in parse_endpoint instead.
StackError invalid_data(std::string text) {
  return StackError(StackErrorCode::InvalidData, std::move(text));
}

// Whole-text unsigned decimal; no sign, no spaces, no overflow.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  // The type T sets the range: "65535" parses as uint16_t, while "65536" is out of range and gives
  // nullopt.
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so "12a"
  // would pass as 12 without the check on the end pointer. Leading zeros are accepted: "007" gives
  // 7.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void add(HttpRequest& req, std::string_view name, std::string value) {
  req.headers.emplace_back(std::string(name), std::move(value));
}
// An absent id sends no header at all, unlike the JSON bodies, where id_or_null writes an explicit
// null.
void add_id(HttpRequest& req, std::string_view name, const std::optional<ObjId>& id) {
  if (id) add(req, name, id->to_base58());
}
// Paths may hold spaces, control characters or non-ASCII text, so they are percent-encoded before
// they become a header value. A path that is present but empty still sends the header, with an
// empty value.
void add_path(HttpRequest& req, std::string_view name, const std::optional<std::string>& path) {
  if (path) add(req, name, percent_encode_path(*path));
}

// Keeps the key in the body with a null value, so the body has the same keys whether or not the id
// is set.
json::value id_or_null(const std::optional<ObjId>& id) {
  if (!id) return nullptr;
  return json::value(id->to_base58());
}

// Sets body and content type together, so a JSON body cannot go out without its type. Whatever
// body the request held before is replaced.
void set_json_body(HttpRequest& req, const json::object& body) {
  req.body = json::serialize(body);
  req.content_type = kJson;
}

// ---- named-object store, utility, transfer ----

HttpRequest non_request(HttpMethod method, const ClientId& client, std::string_view action,
                        const NonCommon& common) {
  // The target is the same for get, put and delete; the HTTP method and the cyfs-non-action header
  // tell them apart, and the object id travels in a header added by the caller.
  HttpRequest req{method, "/non/", {}, {}, {}, {}};
  req.headers.reserve(8);
  // The caller's own dec id wins; without one the client's text stands in, so this header is
  // present on each named-object request.
  add(req, "cyfs-dec-id", common.dec_id ? common.dec_id->to_base58() : client.text);
  add_path(req, "cyfs-req-path", common.req_path);
  add(req, "cyfs-non-action", std::string(action));
  add(req, "cyfs-api-level", std::string(level_text(common.level)));
  add_id(req, "cyfs-target", common.target);
  if (common.source) add(req, "cyfs-source", *common.source);
  add(req, "cyfs-flags", std::to_string(common.flags));
  return req;
}

// Shared start of the GET requests under /util. These have no body, so their parameters travel as
// headers, and the calling builder sets the operation.
HttpRequest util_request(std::string target, const ClientId& client,
                         const std::optional<ObjId>& target_device, std::uint32_t flags) {
  HttpRequest req{HttpMethod::Get, std::move(target), {}, {}, {}, {}};
  // Room for the three headers added here and the two that resolve_ood_request appends, its
  // largest user.
  req.headers.reserve(5);
  add(req, "cyfs-dec-id", client.text);
  add_id(req, "cyfs-target", target_device);
  add(req, "cyfs-flags", std::to_string(flags));
  return req;
}

// ---- root state and its environments ----

json::object root_common(const OpEnvScope& scope) {
  // The "common" object of a root-state body, repeating the scope that the headers also carry. It
  // leaves out the sid because creating an op-env happens before a sid exists; env_common adds it
  // for the later calls.
  json::object c;
  c["dec_id"] = scope.dec_id.to_base58();
  c["target_dec_id"] = id_or_null(scope.target_dec_id);
  c["target"] = id_or_null(scope.target);
  // Must agree with the "0" that the root-state builders put in the cyfs-flags header.
  c["flags"] = 0;
  return c;
}

json::object env_common(const OpEnvScope& scope) {
  json::object c = root_common(scope);
  c["sid"] = scope.sid;
  return c;
}

// Start of every request on an existing op-env. The path is given without a leading slash, since
// the prefix ends in one: "map" becomes /root-state/op-env/map. A body, if needed, is added by the
// caller.
HttpRequest op_env_request(HttpMethod method, std::string_view path, const OpEnvScope& scope,
                           std::string_view action) {
  HttpRequest req{method, "/root-state/op-env/" + std::string(path), {}, {}, {}, {}};
  req.headers.reserve(8);
  add(req, "cyfs-dec-id", scope.dec_id.to_base58());
  add(req, "cyfs-flags", "0");
  add(req, "cyfs-op-env-action", std::string(action));
  add_id(req, "cyfs-target-dec-id", scope.target_dec_id);
  add_id(req, "cyfs-target", scope.target);
  // The sid goes out as decimal text here and as a JSON number in env_common; both come from the
  // same scope, so they agree.
  add(req, "cyfs-op-env-sid", std::to_string(scope.sid));
  return req;
}

// For commit and abort, which need nothing beyond the scope and therefore send a body with
// "common" as its only key.
HttpRequest op_env_common_only(HttpMethod method, std::string_view path, const OpEnvScope& scope,
                               std::string_view action) {
  HttpRequest req = op_env_request(method, path, scope, action);
  json::object body;
  body["common"] = env_common(scope);
  set_json_body(req, body);
  return req;
}

// ---- reply items ----

template <class T>
StackResult<std::optional<T>> optional_decimal_header(const HttpReply& reply,
                                                      std::string_view name) {
  // Three outcomes are kept apart: a missing header is a success holding no value, a decimal one
  // gives its number, and anything else, an empty value included, is an error.
  const std::string* v = reply.header(name);
  if (!v) return std::optional<T>();
  auto n = parse_decimal<T>(*v);
  if (!n)
    return common::unexpected(
        invalid_data("reply header " + std::string(name) + " is not a decimal number: " + *v));
  return std::optional<T>(*n);
}

// `storage` (default: the heap) must outlive the object.
StackResult<json::object> json_reply(const HttpReply& reply, json::storage_ptr storage = {}) {
  // With an error code passed in, a syntax error is returned as a StackError rather than thrown.
  boost::system::error_code ec;
  json::value v = json::parse(reply.body, ec, std::move(storage));
  if (ec) return common::unexpected(invalid_data("reply body is not JSON: " + ec.message()));
  // Valid JSON such as [] or 5 is refused here, so callers can look up keys without checking the
  // top level again.
  if (!v.is_object()) return common::unexpected(invalid_data("reply body is not a JSON object"));
  return std::move(v.as_object());
}

// One message covers both an absent key and a value of the wrong type, so lookups need not tell
// the two apart.
StackError missing(std::string_view key, std::string_view what) {
  return invalid_data("reply item \"" + std::string(key) + "\" missing or not " +
                      std::string(what));
}

// Accepts a null pointer, which is what if_contains returns for an absent key, so a lookup result
// can be passed straight in. The key is used only for the error text.
StackResult<ObjId> id_from_json(const json::value* v, std::string_view key) {
  if (!v || !v->is_string()) return common::unexpected(missing(key, "an object id"));
  auto id = ObjId::from_base58(std::string_view(v->as_string()));
  if (!id) return common::unexpected(missing(key, "an object id"));
  return id.value();
}

StackResult<ObjId> id_item(const json::object& o, std::string_view key) {
  return id_from_json(o.if_contains(key), key);
}

// Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so both kinds
// are tested: 5 arrives as int64, 9223372036854775808 as uint64. Negative numbers are refused, and
// so is 5.0, which parses as a double.
StackResult<std::uint64_t> u64_item(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v && v->is_uint64()) return v->get_uint64();
  if (v && v->is_int64() && v->get_int64() >= 0) return std::uint64_t(v->get_int64());
  return common::unexpected(missing(key, "an unsigned integer"));
}

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

}  // namespace

// ---- basics ----

const std::string* HttpRequest::header(std::string_view name) const {
  // The match is exact, letter case included, because the names are those written by the builders.
  // The first match wins, and the pointer refers into headers, so it is valid only until that list
  // changes.
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

// HTTP field names ignore case and a server may write them in any form, so this lookup compares
// with iequals, unlike the request side. The pointer lives no longer than the reply's header list.
const std::string* HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (common::iequals(n, name)) return &v;
  return nullptr;
}

StackResult<Endpoint> parse_endpoint(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return common::unexpected(
        StackError(StackErrorCode::InvalidParam,
                   "bad stack endpoint \"" + std::string(text) + "\": " + std::string(why)));
  };
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return bad(parsed.error().message());
  const boost::urls::url_view& url = *parsed;
  if (url.scheme_id() != boost::urls::scheme::http) return bad("only http is supported");
  if (url.has_userinfo() || url.has_query() || url.has_fragment())
    return bad("user info, query and fragment are not allowed");
  Endpoint ep;
  // host_address() gives an IPv6 literal without its square brackets, so code that writes the host
  // back into a URL has to add them.
  ep.host = url.host_address();
  if (ep.host.empty()) return bad("no host");
  // Without a port in the text, ep.port keeps the default that Endpoint gives it.
  if (url.has_port()) {
    // port_number() wraps values above 65535, so read the digits ourselves.
    auto port = parse_decimal<std::uint16_t>(std::string_view(url.port()));
    // Port 0 is refused as well as values that do not fit 16 bits, such as 70000.
    if (!port || *port == 0) return bad("bad port");
    ep.port = *port;
  }
  // Trailing slashes are dropped because the request targets built here begin with one; "/" alone
  // becomes an empty base path. The path stays percent-encoded as given.
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  ep.base_path = std::move(path);
  return ep;
}

// Keeps the unreserved URL characters and '/', and writes every other byte as %XX. A space becomes
// %20, and the UTF-8 bytes C3 A9 become %C3%A9. Since '%' is itself encoded, to %25, text that is
// already encoded would be encoded twice, so pass raw paths only.
std::string percent_encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Where char is signed, bytes from 0x80 up are negative, and shifting one would give a
    // negative index into kHex.
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// The switch has no default, so a compiler can warn when a new level lacks a case. The return
// after it covers a value outside the enumerators.
std::string_view level_text(NonApiLevel level) {
  switch (level) {
    case NonApiLevel::Noc:
      return "noc";
    case NonApiLevel::Non:
      return "non";
    case NonApiLevel::Router:
      return "router";
  }
  return "noc";
}

std::string_view level_text(NdnApiLevel level) {
  switch (level) {
    case NdnApiLevel::Ndc:
      return "ndc";
    case NdnApiLevel::Ndn:
      return "ndn";
    case NdnApiLevel::Router:
      return "router";
  }
  return "ndc";
}

// ---- errors ----

namespace {
struct StatusCode {
  unsigned status;
  StackErrorCode code;
};
// Read in both directions, by code_for_status and status_for_code. Each status and each code
// appears once, so a listed pair survives the round trip; a duplicate would make the first entry
// win.
constexpr std::array<StatusCode, 8> kStatusCodes{{
    {400, StackErrorCode::InvalidParam},
    {403, StackErrorCode::PermissionDenied},
    {404, StackErrorCode::NotFound},
    {409, StackErrorCode::AlreadyExists},
    {413, StackErrorCode::OutOfLimit},
    {501, StackErrorCode::NotSupport},
    {503, StackErrorCode::ConnectFailed},
    {504, StackErrorCode::Timeout},
}};
// Reply text kept in a derived error message, so a large page cannot bloat the logs.
constexpr std::size_t kMaxErrorText = 256;

// The head of a reply page for an error message, cut before a character's continuation bytes
// (at most three) so that a page in UTF-8 gives a message in UTF-8.
std::string_view error_text(std::string_view body) {
  if (body.size() <= kMaxErrorText) return body;
  // Steps back while the first byte left out is a continuation byte. If a three-byte character
  // fills offsets 254 to 256, n goes from 256 to 254 and the whole character is dropped. Reading
  // body[n] is in range because the body is longer than the limit, and n never falls below 253.
  std::size_t n = kMaxErrorText;
  while (n > kMaxErrorText - 3 && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
  return body.substr(0, n);
}
}  // namespace

// A status outside the table becomes Failed, which covers 500, the fallback of status_for_code.
StackErrorCode code_for_status(unsigned status) {
  for (const auto& sc : kStatusCodes)
    if (sc.status == status) return sc.code;
  return StackErrorCode::Failed;
}

// A code outside the table is sent as 500 and therefore comes back from code_for_status as Failed;
// the exact code does not survive by status alone.
unsigned status_for_code(StackErrorCode code) {
  for (const auto& sc : kStatusCodes)
    if (sc.code == code) return sc.status;
  return 500;
}

// Prefers the error the body describes, as in {"code":"5","msg":"text"}, and then ignores the HTTP
// status. If the body is not a JSON object, or its code is missing, negative or wider than 32
// bits, the error comes from the status and the head of the body. It always yields an error, so
// call it only for a reply already known to have failed.
StackError error_from_reply(unsigned status, std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec && v.is_object()) {
    const json::object& o = v.as_object();
    const json::value* code = o.if_contains("code");
    std::optional<std::uint32_t> n;
    if (code && code->is_string()) n = parse_decimal<std::uint32_t>(code->as_string());
    // A number instead of its decimal text is taken as well: the code is what matters.
    if (code && code->is_uint64() && code->get_uint64() <= 0xFFFFFFFFu)
      n = std::uint32_t(code->get_uint64());
    // The usual branch for a numeric code, because the parser stores small integers as int64.
    if (code && code->is_int64() && code->get_int64() >= 0 && code->get_int64() <= 0xFFFFFFFF)
      n = std::uint32_t(code->get_int64());
    if (n) {
      const json::value* msg = o.if_contains("msg");
      // A missing or non-text msg leaves the message empty but still keeps the code.
      std::string text = (msg && msg->is_string()) ? std::string(msg->as_string()) : "";
      return StackError(code_from_number(*n), std::move(text));
    }
  }
  std::string text = "http status " + std::to_string(status);
  if (!body.empty()) {
    text += ": ";
    text += error_text(body);
  }
  return StackError(code_for_status(status), std::move(text));
}

// ---- request builders ----

HttpRequest get_object_request(const ClientId& client, const ObjId& id,
                               const std::optional<std::string>& inner_path,
                               const NonCommon& common) {
  HttpRequest req = non_request(HttpMethod::Get, client, "get-object", common);
  add(req, "cyfs-object-id", id.to_base58());
  add_path(req, "cyfs-inner-path", inner_path);
  req.operation = Operation::GetObject;
  return req;
}

HttpRequest put_object_request(const ClientId& client, const ObjId& id,
                               const std::optional<std::vector<std::uint8_t>>& object_raw,
                               std::optional<AccessString> access, const NonCommon& common) {
  HttpRequest req = non_request(HttpMethod::Put, client, "put-object", common);
  if (access) add(req, "cyfs-access", std::to_string(access->value));
  add(req, "cyfs-object-id", id.to_base58());
  // Without object bytes the request goes out with no body and no content type, and names the
  // object by id alone. A vector that is present but empty still sets the type.
  if (object_raw) {
    req.body.assign(object_raw->begin(), object_raw->end());
    req.content_type = kOctets;
  }
  req.operation = Operation::PutObject;
  return req;
}

HttpRequest delete_object_request(const ClientId& client, const ObjId& id,
                                  const std::optional<std::string>& inner_path,
                                  const NonCommon& common) {
  HttpRequest req = non_request(HttpMethod::Delete, client, "delete-object", common);
  add(req, "cyfs-object-id", id.to_base58());
  add_path(req, "cyfs-inner-path", inner_path);
  req.operation = Operation::DeleteObject;
  return req;
}

HttpRequest device_request(const ClientId& client) {
  HttpRequest req = util_request("/util/device", client, std::nullopt, 0);
  req.operation = Operation::GetDevice;
  return req;
}

HttpRequest resolve_ood_request(const ClientId& client, const ObjId& object_id,
                                const std::optional<ObjId>& owner_id,
                                const std::optional<ObjId>& target, std::uint32_t flags) {
  HttpRequest req = util_request("/util/resolve_ood", client, target, flags);
  add(req, "cyfs-object-id", object_id.to_base58());
  add_id(req, "cyfs-owner-id", owner_id);
  req.operation = Operation::ResolveOod;
  return req;
}

HttpRequest noc_stat_request(const ClientId& client, const std::optional<ObjId>& target,
                             std::uint32_t flags) {
  HttpRequest req = util_request("/util/noc_info", client, target, flags);
  req.operation = Operation::NocStat;
  return req;
}

// Sends the common fields twice, as headers and in the body's "common" object, so a change to one
// must be made to the other. The req path and referer entries are percent-encoded in the headers
// but stay as given in the JSON.
HttpRequest publish_file_request(const ClientId& client, const PublishFileRequest& r) {
  // Worked out once so that the header and the body name the same dec id.
  const std::string dec_id = r.dec_id ? r.dec_id->to_base58() : client.text;
  HttpRequest req{HttpMethod::Post, "/trans/file", {}, {}, {}, {}};
  add(req, "cyfs-dec-id", dec_id);
  add_path(req, "cyfs-req-path", r.req_path);
  add(req, "cyfs-api-level", std::string(level_text(r.level)));
  add_id(req, "cyfs-target", r.target);
  // An empty list sends no header, whereas the body always has the array, empty if need be. The
  // entries "a,b" and "c" are joined as "a%2Cb,c".
  if (!r.referer_object.empty()) {
    // Each entry is percent-encoded, so a ',' inside an entry cannot split it.
    std::string joined;
    for (const auto& ref : r.referer_object) {
      if (!joined.empty()) joined += ',';
      joined += percent_encode_path(ref);
    }
    add(req, "cyfs-referer-object", std::move(joined));
  }
  add(req, "cyfs-flags", std::to_string(r.flags));

  json::object common;
  common["req_path"] = r.req_path ? json::value(*r.req_path) : json::value(nullptr);
  common["dec_id"] = dec_id;
  common["level"] = level_text(r.level);
  common["target"] = id_or_null(r.target);
  json::array refs;
  for (const auto& ref : r.referer_object) refs.emplace_back(ref);
  common["referer_object"] = std::move(refs);
  common["flags"] = r.flags;

  json::object body;
  body["common"] = std::move(common);
  body["owner"] = r.owner.to_base58();
  body["local_path"] = r.local_path;
  body["chunk_size"] = r.chunk_size;
  body["chunk_method"] = r.chunk_method;
  // An unset access is written as null here, while create_op_env_request leaves the key out.
  body["access"] = r.access ? json::value(r.access->value) : json::value(nullptr);
  body["file_id"] = id_or_null(r.file_id);
  body["dirs"] = nullptr;
  set_json_body(req, body);
  req.operation = Operation::PublishFile;
  return req;
}

// The first step of an op-env's life: scope.sid is not read, because the reply to this request is
// what supplies it. For that reason the body uses root_common instead of env_common.
HttpRequest create_op_env_request(const OpEnvScope& scope, std::string_view op_env_type,
                                  std::optional<AccessString> access) {
  HttpRequest req{HttpMethod::Post, "/root-state/op-env", {}, {}, {}, {}};
  add(req, "cyfs-dec-id", scope.dec_id.to_base58());
  add_id(req, "cyfs-target-dec-id", scope.target_dec_id);
  add_id(req, "cyfs-target", scope.target);
  add(req, "cyfs-flags", "0");
  add(req, "cyfs-root-state-aciton", "create-op-env");
  json::object body;
  body["common"] = root_common(scope);
  body["op_env_type"] = op_env_type;
  if (access) body["access"] = access->value;
  set_json_body(req, body);
  req.operation = Operation::CreateOpEnv;
  return req;
}

// A GET without a body, so the key goes in a header and has to be percent-encoded. The set and
// remove requests carry their key unencoded in the JSON body.
HttpRequest get_by_path_request(const OpEnvScope& scope, std::string_view full_path) {
  HttpRequest req = op_env_request(HttpMethod::Get, "map", scope, "get-by-key");
  add(req, "cyfs-op-env-key", percent_encode_path(full_path));
  req.operation = Operation::GetByPath;
  return req;
}

// The whole path is sent as "key" and "path" stays null, the same layout as in
// remove_with_path_request. An absent prev_value is sent as null, not left out.
HttpRequest set_with_path_request(const OpEnvScope& scope, std::string_view full_path,
                                  const ObjId& value, const std::optional<ObjId>& prev_value,
                                  bool auto_insert) {
  HttpRequest req = op_env_request(HttpMethod::Put, "map", scope, "set-with-key");
  json::object body;
  body["common"] = env_common(scope);
  body["path"] = nullptr;
  body["key"] = full_path;
  body["value"] = value.to_base58();
  body["prev_value"] = id_or_null(prev_value);
  body["auto_insert"] = auto_insert;
  set_json_body(req, body);
  req.operation = Operation::SetWithPath;
  return req;
}

HttpRequest remove_with_path_request(const OpEnvScope& scope, std::string_view full_path,
                                     const std::optional<ObjId>& prev_value) {
  HttpRequest req = op_env_request(HttpMethod::Delete, "map", scope, "remove-with-key");
  json::object body;
  body["common"] = env_common(scope);
  body["path"] = nullptr;
  body["key"] = full_path;
  body["prev_value"] = id_or_null(prev_value);
  set_json_body(req, body);
  req.operation = Operation::RemoveWithPath;
  return req;
}

HttpRequest commit_request(const OpEnvScope& scope) {
  HttpRequest req = op_env_common_only(HttpMethod::Post, "transaction", scope, "commit");
  req.operation = Operation::Commit;
  return req;
}

HttpRequest abort_request(const OpEnvScope& scope) {
  HttpRequest req = op_env_common_only(HttpMethod::Delete, "transaction", scope, "abort");
  req.operation = Operation::Abort;
  return req;
}

// The "target" in this body is the object map to load; the target from the scope is a separate
// value, sent inside "common" and in the cyfs-target header.
HttpRequest load_request(const OpEnvScope& scope, const ObjId& object_map_id) {
  HttpRequest req = op_env_request(HttpMethod::Post, "init/target", scope, "load");
  json::object body;
  body["common"] = env_common(scope);
  body["target"] = object_map_id.to_base58();
  set_json_body(req, body);
  req.operation = Operation::Load;
  return req;
}

HttpRequest list_request(const OpEnvScope& scope) {
  HttpRequest req = op_env_request(HttpMethod::Get, "list", scope, "list");
  req.operation = Operation::List;
  return req;
}

// ---- reply parsers ----

StackResult<NonGetObjectResponse> parse_get_object(const HttpReply& reply) {
  NonGetObjectResponse r;
  const std::string* id = reply.header("cyfs-object-id");
  if (!id) return common::unexpected(invalid_data("reply header cyfs-object-id missing"));
  auto parsed = ObjId::from_base58(*id);
  if (!parsed)
    return common::unexpected(invalid_data("reply header cyfs-object-id is not an id: " + *id));
  r.object_id = parsed.value();
  r.object_raw = bytes_of(reply.body);
  STACK_TRY_ASSIGN(r.update_time,
                   optional_decimal_header<std::uint64_t>(reply, "cyfs-object-update-time"));
  STACK_TRY_ASSIGN(r.expires_time,
                   optional_decimal_header<std::uint64_t>(reply, "cyfs-object-expires-time"));
  STACK_TRY_ASSIGN(r.attributes, optional_decimal_header<std::uint32_t>(reply, "cyfs-attributes"));
  return r;
}

StackResult<NonPutObjectResponse> parse_put_object(const HttpReply& reply) {
  NonPutObjectResponse r;
  const std::string* result = reply.header("cyfs-result");
  // An empty result header counts as missing, so a successful parse always has a non-empty result
  // text.
  if (!result || result->empty())
    return common::unexpected(invalid_data("reply header cyfs-result missing"));
  r.result = *result;
  STACK_TRY_ASSIGN(r.update_time,
                   optional_decimal_header<std::uint64_t>(reply, "cyfs-object-update-time"));
  STACK_TRY_ASSIGN(r.expires_time,
                   optional_decimal_header<std::uint64_t>(reply, "cyfs-object-expires-time"));
  return r;
}

// An empty body means that no object bytes came back, which is a success without a value. A caller
// can therefore not receive an engaged but empty vector.
StackResult<std::optional<std::vector<std::uint8_t>>> parse_delete_object(const HttpReply& reply) {
  if (reply.body.empty()) return std::optional<std::vector<std::uint8_t>>();
  return std::optional<std::vector<std::uint8_t>>(bytes_of(reply.body));
}

StackResult<LocalDevice> parse_device(const HttpReply& reply) {
  LocalDevice d;
  // The received bytes are kept as they came and decoded from that copy; the id and owner are then
  // taken from the decoded device, not from reply headers.
  d.raw = bytes_of(reply.body);
  auto device = decode_device(d.raw);
  if (!device)
    return common::unexpected(
        invalid_data("device reply is not a device object: " + device.error().to_string()));
  STACK_TRY_ASSIGN(d.device_id, device->object_id());
  d.owner = device->desc.owner;
  return d;
}

// The order of the list is kept. An empty list gives an empty vector, but a single entry that is
// not an id fails the whole reply instead of being skipped.
StackResult<std::vector<ObjId>> parse_resolve_ood(const HttpReply& reply) {
  STACK_TRY_ASSIGN(auto o, json_reply(reply));
  const json::value* list = o.if_contains("device_list");
  if (!list || !list->is_array()) return common::unexpected(missing("device_list", "a list"));
  std::vector<ObjId> out;
  out.reserve(list->as_array().size());
  for (const json::value& v : list->as_array()) {
    STACK_TRY_ASSIGN(auto id, id_from_json(&v, "device_list"));
    out.push_back(id);
  }
  return out;
}

StackResult<NocStat> parse_noc_stat(const HttpReply& reply) {
  STACK_TRY_ASSIGN(auto o, json_reply(reply));
  const json::value* stat = o.if_contains("stat");
  if (!stat || !stat->is_object()) return common::unexpected(missing("stat", "an object"));
  NocStat s;
  STACK_TRY_ASSIGN(s.count, u64_item(stat->as_object(), "count"));
  STACK_TRY_ASSIGN(s.storage_size, u64_item(stat->as_object(), "storage_size"));
  return s;
}

StackResult<ObjId> parse_publish_file(const HttpReply& reply) {
  STACK_TRY_ASSIGN(auto o, json_reply(reply));
  return id_item(o, "file_id");
}

StackResult<std::uint64_t> parse_create_op_env(const HttpReply& reply) {
  STACK_TRY_ASSIGN(auto o, json_reply(reply));
  STACK_TRY_ASSIGN(auto sid, u64_item(o, "sid"));
  // Zero is refused although u64_item accepts it, so a caller can rely on a returned sid being
  // positive.
  if (sid == 0) return common::unexpected(missing("sid", "a positive integer"));
  return sid;
}

// An absent key and a null value both mean that there is no id, which is a success. A value of
// another type, or text that is not an id, is an error, and the body must be a JSON object in any
// case.
StackResult<std::optional<ObjId>> parse_optional_id(const HttpReply& reply, std::string_view key) {
  STACK_TRY_ASSIGN(auto o, json_reply(reply));
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::optional<ObjId>();
  STACK_TRY_ASSIGN(auto id, id_from_json(v, key));
  return std::optional<ObjId>(id);
}

// All three items are required; a reply lacking one is an error, not a partial result.
StackResult<CommitResult> parse_commit(const HttpReply& reply) {
  STACK_TRY_ASSIGN(auto o, json_reply(reply));
  CommitResult c;
  STACK_TRY_ASSIGN(c.root, id_item(o, "root"));
  STACK_TRY_ASSIGN(c.dec_root, id_item(o, "dec_root"));
  STACK_TRY_ASSIGN(c.revision, u64_item(o, "revision"));
  return c;
}

StackResult<std::vector<MapEntry>> parse_list(const HttpReply& reply) {
  // A listing names every entry of a folder: its values go into one arena instead of an
  // allocation each.
  json::monotonic_resource arena;
  // The arena is declared before the parsed object because locals are destroyed in reverse order:
  // the object must go before the memory it lives in.
  STACK_TRY_ASSIGN(auto o, json_reply(reply, &arena));
  const json::value* list = o.if_contains("result");
  if (!list || !list->is_array()) return common::unexpected(missing("result", "a list"));
  std::vector<MapEntry> out;
  out.reserve(list->as_array().size());
  for (const json::value& v : list->as_array()) {
    if (!v.is_object()) return common::unexpected(missing("result", "a list of objects"));
    const json::object& e = v.as_object();
    const json::value* kind = e.if_contains("content_type");
    if (!kind || !kind->is_string()) return common::unexpected(missing("content_type", "a text"));
    // Entries of another content type are skipped, so the result may be shorter than the listing.
    // The type is checked before key and value, which means a skipped entry may lack either, while
    // a "map" entry without them fails the whole reply.
    if (kind->as_string() != "map") continue;
    const json::value* key = e.if_contains("key");
    if (!key || !key->is_string()) return common::unexpected(missing("key", "a text"));
    STACK_TRY_ASSIGN(auto id, id_item(e, "value"));
    // The key is copied into a std::string of its own, since the parsed text disappears with the
    // arena on return.
    out.push_back(MapEntry{std::string(key->as_string()), id});
  }
  return out;
}

}  // namespace stack::wire
