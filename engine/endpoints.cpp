/*
 * Answers pin, delete and ping requests by checking the query and then awaiting the listener,
 * which does the actual work. A pin passes its checks in a fixed order, and the first that fails
 * decides the reply, so a request with several faults gets one predictable answer. Only a pin that
 * passes them all is published, and the outcome of that becomes a 200 or a 503. Deletes report a
 * failure inside a 200 reply instead.
 */
#include "engine/endpoints.h"

#include "common/meta.h"
#include "common/pubkey.h"
#include "engine/access.h"
#include "engine/decode.h"
#include "engine/log_target.h"
#include "engine/query_s.h"
#include "engine/refusal_log.h"
#include "logger/logger.h"

namespace engine {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = kHttpNodeTarget;

// These short texts go out with the "json" content type although they are not JSON; the 503
// replies use the plain text type.
Reply text_reply(unsigned status, std::string_view text) {
  return Reply{status, kContentTypeJson, std::string(text)};
}

}  // namespace

std::string DeleteResponse::to_json() const {
  std::string out = "{\"cause\":";
  common::append_json_string(out, cause);
  out += ",\"pub_key\":";
  common::append_json_string(out, pub_key);
  out += ",\"key\":";
  common::append_json_string(out, key);
  out += failed ? ",\"failed\":true}" : ",\"failed\":false}";
  return out;
}

std::string to_json(const std::vector<DeleteResponse>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += list[i].to_json();
  }
  out += ']';
  return out;
}

// The coroutine keeps references, views and a pointer to what the caller passes, so all of it must
// outlive the awaited call.
asio::awaitable<Reply> pin_endpoint(runtime::ListenerHandle& listener, const common::Config& config,
                                    std::string_view raw_object, std::string_view query,
                                    const auth::Decision* access) {
  auto q = decode_query(query);
  if (!q) {
    PIN_LOG_DEBUG(kTarget, "bad query: {}", q.error().message);
    // The client gets a bare 400 with neither body nor content type; the reason goes to the debug
    // log only.
    co_return Reply{400, {}, {}};
  }
  // Decoded here but judged later: a missing id, disabled support or a bad pubkey is reported
  // before a path that is not UTF-8.
  std::optional<std::string> object = decode_object_param(raw_object);
  if (q->id.empty()) co_return text_reply(400, kNeedIdText);
  if (!config.support_cyfs) co_return text_reply(200, kNotSupportText);

  // An empty pubkey stands for the default one, which then goes through the same parsing.
  std::string_view key_text = q->pubkey.empty() ? common::Pubkey::kDefaultText : q->pubkey;
  auto pubkey = common::Pubkey::parse(key_text);
  if (!pubkey) {
    PIN_LOG_DEBUG(kTarget, "bad content identifier: {}", common::to_string(pubkey.error()));
    co_return Reply{400, {}, {}};
  }
  // A path that is not UTF-8 can be neither echoed in the JSON reply nor named to the stack.
  if (!object) co_return text_reply(400, kNotUtf8PathText);
  // The pinned path is mount_point + "/" + bucket joined with object: a ".." component could
  // climb out of the mount point, and a NUL byte would cut the path short.
  if (is_unsafe_path(q->bucket) || is_unsafe_path(*object))
    co_return text_reply(400, kUnsafePathText);
  // Null means access control is off. The check comes before publishing, so a refused path never
  // reaches the journal.
  if (access) {
    // The path as the pin worker will join it.
    const auth::Decision path =
        auth::authorize_pin_path(*access, runtime::pin_path(q->bucket, *object));
    if (!path.allowed()) co_return refusal(path);
  }

  runtime::Published published = co_await listener.publish(q->id, q->bucket, *object, *pubkey);
  switch (published.outcome) {
    case runtime::Published::Outcome::queued:
    // A duplicate gets the same 200, with the request id of the pin already queued.
    case runtime::Published::Outcome::duplicate:
      break;
    case runtime::Published::Outcome::full: {
      log_pin_refused("too many pins are queued");
      Reply full{503,
                 kContentTypeText,
                 std::string(kQueueFullText),
                 {{"retry-after", std::to_string(kQueueFullRetryAfter.count())}}};
      // The refusal was logged just above; the flag records that on the reply.
      full.logged = true;
      co_return full;
    }
    case runtime::Published::Outcome::unavailable: {
      log_pin_refused("the journal cannot record it: " + published.error);
      Reply unavailable{503, kContentTypeText, std::string(kCannotRecordText)};
      unavailable.logged = true;
      co_return unavailable;
    }
  }
  // Written only once the journal holds the pin: the request id names it from now on.
  co_return Reply{200,
                  kContentTypeJson,
                  published.res.to_json(),
                  {{"location", "/pins/" + published.request_id}}};
}

asio::awaitable<Reply> delete_endpoint(runtime::ListenerHandle& listener, std::string_view query) {
  auto q = decode_query(query);
  if (!q) {
    PIN_LOG_DEBUG(kTarget, "bad query: {}", q.error().message);
    co_return Reply{400, {}, {}};
  }
  if (q->file_id.empty()) co_return text_reply(200, kNothingTodoText);

  auto result = co_await listener.delete_(q->file_id);
  DeleteResponse response;
  response.pub_key = q->file_id;
  if (result) {
    PIN_LOG_INFO(kTarget, "delete file {}", q->file_id);
  } else {
    response.cause = result.error().to_string();
    response.failed = true;
  }
  // The reply is an array even though it has one element.
  co_return Reply{200, kContentTypeJson, to_json(std::vector<DeleteResponse>{response})};
}

asio::awaitable<Reply> ping_endpoint(runtime::ListenerHandle& listener) {
  common::PongState state = co_await listener.ping();
  co_return Reply{200, kContentTypeApplicationJson, state.to_json()};
}

}  // namespace engine
