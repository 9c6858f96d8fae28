// The handlers of the pin, delete and ping routes. They answer with the server's Reply and know
// nothing of connections, so they are tested without a socket.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/access.h"
#include "common/config.h"
#include "engine/http_server.h"
#include "runtime/listener_handle.h"

namespace engine {

inline constexpr std::string_view kContentTypeJson = "json";
inline constexpr std::string_view kContentTypeApplicationJson = "application/json";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";

// One element of the delete endpoint's reply.
struct DeleteResponse {
  std::string cause;
  std::string pub_key;  // the request's file_id
  std::string key;      // always empty
  bool failed = false;

  std::string to_json() const;  // compact, keys in declaration order
};

// Encodes a list of delete responses as a JSON array.
std::string to_json(const std::vector<DeleteResponse>& list);

inline constexpr std::string_view kNeedIdText = "The request parameter requires an ID";
inline constexpr std::string_view kNotSupportText = "not support! please enable cyfs service";
inline constexpr std::string_view kUnsafePathText =
    "invalid path: \"..\" components and NUL bytes are not allowed";
inline constexpr std::string_view kNotUtf8PathText = "invalid path: not UTF-8";
inline constexpr std::string_view kNothingTodoText = "nothing todo";
// A pin refused (503) because max_queued pins are queued or running; the client is asked to
// come back after kQueueFullRetryAfter, by when the worker has usually made room.
inline constexpr std::string_view kQueueFullText = "too many pins are queued; try again later";
inline constexpr std::chrono::seconds kQueueFullRetryAfter{5};
// A pin refused (503) because the journal could not commit it: never a 200 for a pin that is not
// on disk.
inline constexpr std::string_view kCannotRecordText =
    "the pin cannot be recorded now; try again later";

// POST /pin/*object: `raw_object` is the route capture as received, `query` the raw query. An
// accepted pin's reply carries "Location: /pins/<request id>" and is written once the journal
// committed the pin (or found the same pin still queued: its request id). `access`: the
// decision that let the request in, when access control is on; a token whose paths do not
// cover the pinned path gets 403 once the request is otherwise found valid.
boost::asio::awaitable<Reply> pin_endpoint(runtime::ListenerHandle& listener,
                                           const common::Config& config,
                                           std::string_view raw_object, std::string_view query,
                                           const auth::Decision* access = nullptr);

// DELETE /pin.
boost::asio::awaitable<Reply> delete_endpoint(runtime::ListenerHandle& listener,
                                              std::string_view query);

// GET /ping (and HEAD): the query is not read.
boost::asio::awaitable<Reply> ping_endpoint(runtime::ListenerHandle& listener);

}  // namespace engine
