/*
 * Turns a Request into a Reply without knowing anything of sockets. Service::handle asks control_
 * for a fault decision first, and only a request that is neither dropped nor failed goes on to
 * dispatch, which picks a handler by path. Handlers check headers and body before they touch
 * store_ or root_state_, and return early with a StackError that handle converts to an error reply
 * in one place. Op-env requests form a sequence: create_env hands out a sid, and later calls must
 * bring it back with the same application id.
 */
#include "stack-sim/service.h"

#include <charconv>
#include <span>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/pct_string_view.hpp>

#include "common/text.h"
#include "stack-sim/json_fields.h"
#include "stack-sim/publisher.h"
#include "stack/cursor.h"
#include "stack/named_object.h"

namespace stack_sim {

using stack::ObjId;
using stack::StackError;
using stack::StackErrorCode;
using stack::StackResult;

namespace {

// Text that is safe to put into a JSON string: invalid UTF-8 (a file name, a path sent by a
// client) becomes '?' byte by byte.
std::string printable(std::string text) {
  if (common::is_valid_utf8(text)) return text;
  for (char& c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  return text;
}

StackResult<std::string> header_required(const Request& r, std::string_view name) {
  const std::string* v = r.header(name);
  // Only an absent header is an error here; a header that is present but empty is returned as an
  // empty string.
  if (v == nullptr) return common::unexpected(invalid_param("missing header " + std::string(name)));
  return *v;
}

// A header that must hold a given value (the action headers).
StackResult<void> expect_header(const Request& r, std::string_view name, std::string_view want) {
  STACK_TRY_ASSIGN(std::string v, header_required(r, name));
  // The comparison is exact and case-sensitive, unlike the lookup of the header name.
  if (v != want) {
    return common::unexpected(invalid_param(std::string(name) + " must be \"" + std::string(want) +
                                            "\" for " + r.method + " " + r.target + ", not \"" + v +
                                            "\""));
  }
  return {};
}

// Keeps three results apart: an absent header gives an empty optional, a malformed one an error, a
// good one the number. T sets the range, so 4294967296 is refused for a 32-bit T because
// from_chars reports overflow.
template <class T>
StackResult<std::optional<T>> header_number(const Request& r, std::string_view name) {
  const std::string* v = r.header(name);
  if (v == nullptr) return std::optional<T>();
  T n{};
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // from_chars stops at the first character that does not fit, so "12x" yields 12 without an
  // error; comparing end with the end of the text is what refuses it.
  if (ec != std::errc() || end != v->data() + v->size() || v->empty()) {
    return common::unexpected(invalid_param(std::string(name) + " must be a decimal number"));
  }
  return std::optional<T>(n);
}

// An absent header is fine and gives an empty optional, but one that is present and does not parse
// is an error, so a mistyped id is not mistaken for a missing one.
StackResult<std::optional<ObjId>> header_id(const Request& r, std::string_view name) {
  const std::string* v = r.header(name);
  if (v == nullptr) return std::optional<ObjId>();
  auto id = ObjId::from_base58(*v);
  if (!id) return common::unexpected(invalid_param(std::string(name) + " is not an object id"));
  return std::optional<ObjId>(id.value());
}

StackResult<ObjId> header_id_required(const Request& r, std::string_view name) {
  STACK_TRY_ASSIGN(auto id, header_id(r, name));
  if (!id) return common::unexpected(invalid_param("missing header " + std::string(name)));
  return *id;
}

// Path-valued headers are percent-encoded.
StackResult<std::optional<std::string>> header_path(const Request& r, std::string_view name) {
  const std::string* v = r.header(name);
  if (v == nullptr) return std::optional<std::string>();
  // Checks the escapes before decoding: "a%20b" becomes "a b", while "%zz" is refused here and
  // never reaches decode.
  auto pct = boost::urls::make_pct_string_view(*v);
  if (!pct)
    return common::unexpected(invalid_param(std::string(name) + " is not percent-encoded text"));
  return std::optional<std::string>(pct->decode());
}

// Headers every request of a service carries: the application id, flags, the API level.
StackResult<ObjId> common_headers(const Request& r,
                                  std::initializer_list<std::string_view> levels) {
  STACK_TRY_ASSIGN(ObjId dec, header_id_required(r, "cyfs-dec-id"));
  // Checked for form only; the number itself is dropped.
  STACK_TRY(header_number<std::uint32_t>(r, "cyfs-flags"));
  // An empty list means the caller does not care about the level, and the header is not even
  // looked at. With a list, the header may still be absent, but a value that is present must equal
  // one of the entries.
  if (levels.size() != 0) {
    if (const std::string* level = r.header("cyfs-api-level")) {
      bool ok = false;
      for (auto l : levels) ok |= *level == l;
      if (!ok)
        return common::unexpected(invalid_param("unknown cyfs-api-level \"" + *level + "\""));
    }
  }
  return dec;
}

// The application whose root state a request works on.
StackResult<ObjId> root_state_dec(const Request& r) {
  STACK_TRY_ASSIGN(ObjId dec, common_headers(r, {}));
  STACK_TRY_ASSIGN(auto target_dec, header_id(r, "cyfs-target-dec-id"));
  // The target application wins over the calling one, so an application can work on the root state
  // of another by naming it.
  return target_dec.value_or(dec);
}

Reply json_reply(boost::json::value v) {
  Reply reply;
  reply.content_type = "application/json";
  reply.body = boost::json::serialize(v);
  return reply;
}

Reply bytes_reply(std::vector<std::uint8_t> bytes) {
  Reply reply;
  reply.content_type = "application/octet-stream";
  reply.body.assign(bytes.begin(), bytes.end());
  return reply;
}

// Without an id the result is an empty object: the key is left out, not set to null. Clients thus
// see {} when there was no value.
boost::json::object id_field(std::string_view key, const std::optional<ObjId>& id) {
  boost::json::object o;
  if (id) o[key] = id->to_base58();
  return o;
}

// A view into r.body, not a copy, so it must not outlive the request.
std::span<const std::uint8_t> body_bytes(const Request& r) {
  return std::span(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size());
}

StackError unsupported(const Request& r) {
  // The query is cut from the message: "/x?y=1" is reported as "/x". Without a '?' find gives npos
  // and substr keeps the whole target.
  return StackError(StackErrorCode::NotSupport,
                    "no such request: " + r.method + " " + r.target.substr(0, r.target.find('?')));
}

}  // namespace

// Names match without regard to case, and the first of several equal names wins. The pointer leads
// into headers and holds only as long as they are unchanged.
const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (common::iequals(k, name)) return &v;
  }
  return nullptr;
}

// Several codes share 500 through the default branch, AddrInUse among them, so the HTTP status
// alone does not identify the error; error_reply puts the exact code in the body.
unsigned status_for(StackErrorCode code) {
  switch (code) {
    case StackErrorCode::InvalidParam:
      return 400;
    case StackErrorCode::PermissionDenied:
      return 403;
    case StackErrorCode::NotFound:
      return 404;
    case StackErrorCode::AlreadyExists:
      return 409;
    case StackErrorCode::OutOfLimit:
      return 413;
    case StackErrorCode::NotSupport:
      return 501;
    case StackErrorCode::ConnectFailed:
      return 503;
    case StackErrorCode::Timeout:
      return 504;
    default:
      return 500;
  }
}

// The code is sent as a decimal string, not as a JSON number. The message goes through printable
// because it can quote text the client sent.
Reply error_reply(const StackError& e) {
  Reply reply = json_reply(boost::json::object{
      {"code", std::to_string(static_cast<unsigned>(e.code()))}, {"msg", printable(e.msg())}});
  reply.status = status_for(e.code());
  return reply;
}

// Store and root state are held by reference and must outlive the service; the device and the
// publish root are its own.
Service::Service(Store& store, RootState& root_state, SimDevice device,
                 std::optional<std::filesystem::path> publish_root)
    : store_(store),
      root_state_(root_state),
      device_(std::move(device)),
      publish_root_(std::move(publish_root)) {}

// Asked by the transport before handle, to choose the thread. It tests just the prefix, so a
// request under /trans/ that dispatch will refuse also takes the trip through the pool.
bool Service::reads_files(const Request& request) {
  return request.target.starts_with("/trans/");
}

Reply Service::handle(const Request& request) {
  // A view into request.target without the query, so "/non?a=1" is routed as "/non". The target
  // has to stay untouched while handle runs.
  const std::string_view path =
      std::string_view(request.target)
          .substr(0, std::min(request.target.find('?'), request.target.size()));
  const bool is_sim = Control::is_control_target(path);
  if (!is_sim) control_.count_request();
  // Decided before dispatch, so a request that is dropped or failed on purpose changes nothing in
  // the store or the root state.
  const FaultDecision fault = control_.decide(request.method, path, request.body);
  Reply reply;
  if (fault.drop) {
    reply.drop = true;
    return reply;
  }
  if (fault.fail) {
    reply = error_reply(*fault.fail);
  } else if (fault.offline && path == "/util/device") {
    // Codes 3 and 35 are the ones a client's online wait retries on.
    reply = error_reply(StackError(StackErrorCode::ConnectFailed, "stack not online"));
  } else {
    auto r = dispatch(request, path);
    reply = r ? std::move(r).value() : error_reply(r.error());
  }
  // Added, not assigned, because a handler may have set a delay of its own: a publish that costs
  // 200 ms with an injected 50 ms waits 250 ms.
  reply.delay += fault.delay;
  return reply;
}

StackResult<Reply> Service::dispatch(const Request& r, std::string_view path) {
  // Drops one trailing slash, so "/non/" equals "/non"; the size check keeps a bare "/" from
  // becoming empty. The numbers passed to substr below are the lengths of the prefixes just
  // tested, so "/root-state/op-env/init/target" reaches op_env as "init/target".
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/non") return non(r);
  if (path.starts_with("/util/")) return util(r, path.substr(6));
  if (path == "/trans/file" && r.method == "POST") return publish(r);
  if (path == "/root-state/op-env" && r.method == "POST") return create_env(r);
  if (path.starts_with("/root-state/op-env/")) return op_env(r, path.substr(19));
  if (path.starts_with("/sim/")) return sim(r, path.substr(5));
  return common::unexpected(unsupported(r));
}

StackResult<Reply> Service::non(const Request& r) {
  STACK_TRY(common_headers(r, {"noc", "non", "router"}));
  STACK_TRY_ASSIGN(ObjId id, header_id_required(r, "cyfs-object-id"));
  STACK_TRY_ASSIGN(auto inner, header_path(r, "cyfs-inner-path"));
  std::string inner_path = "/";
  // An absent or empty inner path both count as "/". Anything else is normalized before the method
  // is looked at, so a malformed path fails for each method alike.
  if (inner && !inner->empty()) {
    STACK_TRY_ASSIGN(inner_path, normalize_path(*inner));
  }

  if (r.method == "GET") {
    STACK_TRY(expect_header(r, "cyfs-non-action", "get-object"));
    STACK_TRY_ASSIGN(ObjId target, descend(store_, id, inner_path));
    STACK_TRY_ASSIGN(auto stored, store_.get_object(target));
    if (!stored) {
      return common::unexpected(
          StackError(StackErrorCode::NotFound, "object " + target.to_base58() + " not found"));
    }
    // Moves only the bytes out; update_time is still read from stored below. The id header names
    // the object that descend arrived at, which differs from the requested id when an inner path
    // led elsewhere.
    Reply reply = bytes_reply(std::move(stored->bytes));
    reply.headers.emplace_back("cyfs-object-id", target.to_base58());
    if (stored->update_time) {
      reply.headers.emplace_back("cyfs-object-update-time", std::to_string(*stored->update_time));
    }
    return reply;
  }
  if (r.method == "PUT") {
    STACK_TRY(expect_header(r, "cyfs-non-action", "put-object"));
    STACK_TRY_ASSIGN(auto access, header_number<std::uint32_t>(r, "cyfs-access"));
    PutOutcome outcome;
    std::optional<std::uint64_t> update_time;
    // An empty body means "change only the access of an object", which is why cyfs-access becomes
    // mandatory here. With bytes it is optional and handed to the store as it came.
    if (r.body.empty()) {
      if (!access)
        return common::unexpected(invalid_param("a put without object bytes needs cyfs-access"));
      STACK_TRY_ASSIGN(outcome, store_.update_access(id, *access));
    } else {
      STACK_TRY_ASSIGN(outcome, store_.put_object(id, body_bytes(r), access));
      // The bytes were just validated by the store.
      if (auto frame = stack::decode_frame_exact(body_bytes(r)); frame && frame->body) {
        update_time = frame->body->update_time;
      }
    }
    Reply reply;
    reply.headers.emplace_back("cyfs-result", std::string(put_outcome_name(outcome)));
    if (update_time) {
      reply.headers.emplace_back("cyfs-object-update-time", std::to_string(*update_time));
    }
    return reply;
  }
  if (r.method == "DELETE") {
    STACK_TRY(expect_header(r, "cyfs-non-action", "delete-object"));
    if (inner_path != "/") {
      return common::unexpected(
          StackError(StackErrorCode::NotSupport, "delete with cyfs-inner-path is not supported"));
    }
    STACK_TRY_ASSIGN(auto removed, store_.delete_object(id));
    // Deleting an object that is not stored is no error: the reply has an empty body and lacks
    // cyfs-object-id, and that header is how a client tells the two cases apart.
    Reply reply = bytes_reply(removed.value_or(std::vector<std::uint8_t>{}));
    if (removed) reply.headers.emplace_back("cyfs-object-id", id.to_base58());
    return reply;
  }
  return common::unexpected(unsupported(r));
}

// The two ids known from the device are compared first, which spares a store lookup. Otherwise the
// stored object must decode and name the same owner; an object that is unknown or does not decode
// gives false, while a failing store gives an error.
StackResult<bool> Service::owned_here(const ObjId& id) {
  if (id == device_.owner || id == device_.id) return true;
  STACK_TRY_ASSIGN(auto stored, store_.get_object(id));
  if (!stored) return false;
  auto frame = stack::decode_frame_exact(stored->bytes);
  return frame && frame->desc.owner == device_.owner;
}

StackResult<Reply> Service::util(const Request& r, std::string_view what) {
  if (r.method != "GET") return common::unexpected(unsupported(r));
  STACK_TRY(common_headers(r, {}));
  if (what == "device") {
    Reply reply = bytes_reply(device_.raw);
    reply.headers.emplace_back("cyfs-object-id", device_.id.to_base58());
    return reply;
  }
  if (what == "noc_info") {
    const NocStat s = store_.stat();
    return json_reply(boost::json::object{
        {"stat", boost::json::object{{"count", s.count}, {"storage_size", s.storage_size}}}});
  }
  if (what == "resolve_ood") {
    STACK_TRY_ASSIGN(ObjId id, header_id_required(r, "cyfs-object-id"));
    STACK_TRY_ASSIGN(auto owner, header_id(r, "cyfs-owner-id"));
    STACK_TRY_ASSIGN(bool ours, owned_here(id));
    // Either proof is enough: the object is owned here, or the client names this device's owner in
    // cyfs-owner-id. The second lets an object that is not stored yet be resolved.
    if (!ours && !(owner && *owner == device_.owner)) {
      // Only one device is known here: answering an empty list would only move the failure.
      return common::unexpected(
          StackError(StackErrorCode::NotFound, "no OOD known for " + id.to_base58()));
    }
    return json_reply(
        boost::json::object{{"device_list", boost::json::array{device_.id.to_base58()}}});
  }
  return common::unexpected(unsupported(r));
}

// Checks the whole request first, then builds the objects, then stores them, so a refusal at an
// earlier step leaves the store as it was.
StackResult<Reply> Service::publish(const Request& r) {
  STACK_TRY(common_headers(r, {"ndc", "ndn", "router"}));
  STACK_TRY_ASSIGN(auto body, parse_json_object(r.body));
  PublishRequest req;
  req.publish_root = publish_root_;
  STACK_TRY_ASSIGN(req.local_path, required(json_string(body, "local_path"), "local_path"));
  STACK_TRY_ASSIGN(req.owner, json_id(body, "owner"));
  // The range given to json_int is what lets the cast below keep the value intact. When the field
  // is absent, the default of PublishRequest stays.
  STACK_TRY_ASSIGN(auto chunk_size, json_int(body, "chunk_size", 1, UINT32_MAX));
  if (chunk_size) req.chunk_size = static_cast<std::uint32_t>(*chunk_size);
  // Chunk data is never kept here, so every chunk method gives the same objects.
  STACK_TRY(json_int(body, "chunk_method", 0, 255));
  STACK_TRY_ASSIGN(auto access, json_int(body, "access", 0, UINT32_MAX));
  STACK_TRY_ASSIGN(auto file_id, json_id(body, "file_id"));
  if (json_field(body, "dirs") != nullptr) {
    return common::unexpected(
        StackError(StackErrorCode::NotSupport, "publishing with \"dirs\" is not supported"));
  }
  STACK_TRY_ASSIGN(Published published, build_published(req));
  // file_id is the client's expectation, not an input to the build. It is compared before
  // put_objects, so a mismatch stores nothing.
  if (file_id && *file_id != published.root) {
    return common::unexpected(invalid_param("file_id " + file_id->to_base58() +
                                            " is not the id of " + req.local_path + ", which is " +
                                            published.root.to_base58()));
  }
  // The objects are stored before the reply's delay starts, so other clients can already read them
  // while the publisher is still waiting for its answer.
  STACK_TRY(store_.put_objects(published.objects,
                               access ? static_cast<std::uint32_t>(*access) : kDefaultAccess));
  Reply reply = json_reply(boost::json::object{{"file_id", published.root.to_base58()}});
  // Answered once a real stack would have hashed it all; the wait holds no thread.
  reply.delay = control_.publish_cost(published.bytes);
  return reply;
}

StackResult<Reply> Service::create_env(const Request& r) {
  STACK_TRY_ASSIGN(ObjId dec, root_state_dec(r));
  STACK_TRY(expect_header(r, "cyfs-root-state-aciton", "create-op-env"));
  STACK_TRY_ASSIGN(auto body, parse_json_object(r.body));
  STACK_TRY_ASSIGN(std::string type, required(json_string(body, "op_env_type"), "op_env_type"));
  // Left unset on purpose: the two supported types assign it and the other branches return. A
  // known but unsupported type answers 501, an unknown one 400.
  EnvType env_type;
  if (type == "path") {
    env_type = EnvType::Path;
  } else if (type == "single") {
    env_type = EnvType::Single;
  } else if (type == "isolate-path") {
    return common::unexpected(
        StackError(StackErrorCode::NotSupport, "isolate-path op envs are not supported"));
  } else {
    return common::unexpected(invalid_param("unknown op_env_type \"" + type + "\""));
  }
  STACK_TRY_ASSIGN(std::uint64_t sid, root_state_.create_env(dec, env_type));
  // The client has to send this sid back in the cyfs-op-env-sid header of its later op-env
  // requests.
  return json_reply(boost::json::object{{"sid", sid}});
}

StackResult<Reply> Service::op_env(const Request& r, std::string_view what) {
  STACK_TRY_ASSIGN(ObjId dec, root_state_dec(r));
  STACK_TRY_ASSIGN(auto sid_header, header_number<std::uint64_t>(r, "cyfs-op-env-sid"));
  if (!sid_header) return common::unexpected(invalid_param("missing header cyfs-op-env-sid"));
  const std::uint64_t sid = *sid_header;
  // Each branch below checks its action header before doing anything else, so a method and an
  // action that disagree never reach the root state.
  const auto action = [&](std::string_view want) {
    return expect_header(r, "cyfs-op-env-action", want);
  };

  if (what == "map" && r.method == "GET") {
    STACK_TRY(action("get-by-key"));
    // A read takes key and path from percent-encoded headers, whereas the PUT and DELETE branch
    // takes them from the JSON body, where they are not percent-encoded.
    STACK_TRY_ASSIGN(auto key, header_path(r, "cyfs-op-env-key"));
    STACK_TRY_ASSIGN(auto base, header_path(r, "cyfs-op-env-path"));
    STACK_TRY_ASSIGN(std::string path, join_path(base.value_or("/"), key.value_or("")));
    STACK_TRY_ASSIGN(auto value, root_state_.get_by_path(dec, sid, path));
    return json_reply(id_field("value", value));
  }
  if (what == "map" && (r.method == "PUT" || r.method == "DELETE")) {
    // Set and remove share the parsing and differ in the end: a set returns the old value as
    // "prev_value", a remove returns it as "value". Either leaves the key out when there was no
    // old value.
    const bool set = r.method == "PUT";
    STACK_TRY(action(set ? "set-with-key" : "remove-with-key"));
    STACK_TRY_ASSIGN(auto body, parse_json_object(r.body));
    STACK_TRY_ASSIGN(std::string key, required(json_string(body, "key"), "key"));
    STACK_TRY_ASSIGN(auto base, json_string(body, "path"));
    STACK_TRY_ASSIGN(std::string path, join_path(base.value_or("/"), key));
    STACK_TRY_ASSIGN(auto prev, json_id(body, "prev_value"));
    if (set) {
      STACK_TRY_ASSIGN(ObjId value, required(json_id(body, "value"), "value"));
      STACK_TRY_ASSIGN(auto auto_insert, json_bool(body, "auto_insert"));
      STACK_TRY_ASSIGN(auto old, root_state_.set_with_path(dec, sid, path, value, prev,
                                                           auto_insert.value_or(false)));
      return json_reply(id_field("prev_value", old));
    }
    STACK_TRY_ASSIGN(auto old, root_state_.remove_with_path(dec, sid, path, prev));
    return json_reply(id_field("value", old));
  }
  if (what == "transaction" && r.method == "POST") {
    STACK_TRY(action("commit"));
    STACK_TRY_ASSIGN(CommitInfo info, root_state_.commit(dec, sid));
    return json_reply(boost::json::object{{"root", info.root.to_base58()},
                                          {"dec_root", info.dec_root.to_base58()},
                                          {"revision", info.revision}});
  }
  if (what == "transaction" && r.method == "DELETE") {
    STACK_TRY(action("abort"));
    STACK_TRY(root_state_.abort(dec, sid));
    return Reply{};
  }
  if (what == "init/target" && r.method == "POST") {
    STACK_TRY(action("load"));
    STACK_TRY_ASSIGN(auto body, parse_json_object(r.body));
    STACK_TRY_ASSIGN(ObjId target, required(json_id(body, "target"), "target"));
    STACK_TRY(root_state_.load(dec, sid, target));
    return Reply{};
  }
  if (what == "list" && r.method == "GET") {
    STACK_TRY(action("list"));
    // Unlike in the map requests, an absent path is not replaced by "/" but passed on as an empty
    // optional, which leaves the choice to list.
    STACK_TRY_ASSIGN(auto path, header_path(r, "cyfs-op-env-path"));
    STACK_TRY_ASSIGN(auto entries, root_state_.list(dec, sid, path));
    boost::json::array result;
    for (const auto& e : entries) {
      result.push_back(boost::json::object{
          {"content_type", "map"}, {"key", e.name}, {"value", e.id.to_base58()}});
    }
    return json_reply(boost::json::object{{"result", std::move(result)}});
  }
  return common::unexpected(unsupported(r));
}

// Deletes a path, an object or both, and counts what was really there: a path found in two of
// three applications plus a stored object gives 3. Both fields are parsed before the first change,
// so a bad object id also stops the path removal.
StackResult<Reply> Service::remove_behind_clients(const Request& r) {
  STACK_TRY_ASSIGN(auto body, parse_json_object(r.body));
  for (const auto& field : body) {
    if (field.key() != "path" && field.key() != "object")
      return common::unexpected(invalid_param("unknown key " + std::string(field.key())));
  }
  STACK_TRY_ASSIGN(auto path, json_string(body, "path"));
  STACK_TRY_ASSIGN(auto object, json_id(body, "object"));
  if (!path && !object) return common::unexpected(invalid_param("name a path or an object"));
  std::uint64_t removed = 0;
  if (path) STACK_TRY(normalize_path(*path));  // refused before anything changes
  if (path) {
    // In every application's tree, each change committed as a client's would be.
    STACK_TRY_ASSIGN(auto decs, store_.applications());
    for (const ObjId& dec : decs) {
      STACK_TRY_ASSIGN(const std::uint64_t sid, root_state_.create_env(dec, EnvType::Path));
      // Has three outcomes: an error, success with no old value, and success with the value
      // removed. Only the last is committed and counted.
      auto was = root_state_.remove_with_path(dec, sid, *path, std::nullopt);
      if (was && *was) {
        STACK_TRY(root_state_.commit(dec, sid));
        ++removed;
      } else {
        // The env is aborted before the error is passed on, so a failed removal leaves no env
        // open. Commits already made for earlier applications stay in place.
        STACK_TRY(root_state_.abort(dec, sid));
        if (!was) return common::unexpected(std::move(was).error());
      }
    }
  }
  if (object) {
    STACK_TRY_ASSIGN(auto bytes, store_.delete_object(*object));
    if (bytes) ++removed;
  }
  return json_reply(boost::json::object{{"removed", removed}});
}

StackResult<Reply> Service::sim(const Request& r, std::string_view what) {
  if (what == "stats" && r.method == "GET") {
    // The request counter leaves out control targets, since handle skips them, and InFlight does
    // the same for the in-flight numbers; reading the statistics this way does not change them.
    return json_reply(boost::json::object{{"requests", control_.requests()},
                                          {"connections", control_.connections()},
                                          {"open_envs", root_state_.env_count()},
                                          {"in_flight", control_.in_flight()},
                                          {"max_in_flight", control_.max_in_flight()}});
  }
  if (what == "remove" && r.method == "POST") return remove_behind_clients(r);
  if (what == "control" && r.method == "GET") return json_reply(control_.state());
  if (what == "control" && r.method == "POST") {
    STACK_TRY_ASSIGN(auto body, parse_json_object(r.body));
    STACK_TRY(control_.apply(body));
    // Replies with the state read after apply, so the client sees the settings now in force and
    // needs no second request.
    return json_reply(control_.state());
  }
  return common::unexpected(unsupported(r));
}

}  // namespace stack_sim
