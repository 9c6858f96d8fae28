// One request to the node and its reply, as the client's commands see them: plain values, so that
// the commands are tested with a transport of the test's own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace client {

struct Request {
  std::string method;  // "GET" or "POST"
  std::string target;  // path and query, already percent-encoded
};

struct Reply {
  int status = 0;
  std::string body;
  std::string location;                             // the Location field, empty when absent
  std::optional<std::chrono::seconds> retry_after;  // Retry-After in seconds, when given so
};

struct TransportError {
  enum class Kind {
    unreachable,  // no connection: refused, no such socket, no route, connect timed out
    timed_out,    // connected, but no whole reply within the read timeout
    protocol,     // something answered, but not with an HTTP reply the client can read
  };
  Kind kind = Kind::unreachable;
  std::string message;
};

// Sends one request and reads its reply within `read_timeout` (the connect timeout is the
// transport's own).
using Transport = std::function<common::Result<Reply, TransportError>(
    const Request& request, std::chrono::milliseconds read_timeout)>;

}  // namespace client
