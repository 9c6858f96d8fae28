// The handlers of the status routes: the pin status API over the journal and the metrics.
#pragma once

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/http_server.h"
#include "runtime/listener_handle.h"

namespace engine {

// A status read refused (503) because too many wait for the journal already: asked to come back
// after kReadsBusyRetryAfter.
inline constexpr std::string_view kReadsBusyText = "too many status reads are waiting; try again";
inline constexpr std::chrono::seconds kReadsBusyRetryAfter{1};

// GET /pins/*request_id: one pin; 404 for an id that is malformed or unknown.
boost::asio::awaitable<Reply> pin_status_endpoint(runtime::ListenerHandle& listener,
                                                  std::string_view raw_request_id);

// GET /pins: the pins that match the query, newest first; 400 for a bad query.
boost::asio::awaitable<Reply> pin_list_endpoint(runtime::ListenerHandle& listener,
                                                std::string_view query);

// GET /metrics: every series in the Prometheus text format.
Reply metrics_endpoint();

}  // namespace engine
