// The node's route table: exact paths and two that capture the rest of the path
// ("/pin/*object", "/pins/*request_id").
#pragma once

#include <optional>
#include <string_view>

namespace engine {

enum class Method { Get, Head, Post, Delete, Put, Patch, Options, Other };

enum class RouteId { Ping, Pin, Delete, PinList, PinStatus, Metrics };

struct RouteMatch {
  enum class Outcome { Found, NotFound, MethodNotAllowed };
  Outcome outcome = Outcome::NotFound;
  RouteId route = RouteId::Ping;  // Found: the route; MethodNotAllowed: the first of the path's
  std::string_view capture;       // what "*name" matched, still percent-encoded
};

// Matches the request path (without its query) against, in order: GET "/ping",
// POST "/pin/*object", DELETE "/pin", GET "/pins", GET "/pins/*request_id", GET "/metrics". HEAD
// is served by the GET route of the same path. A path that some route matches for another
// method only gives MethodNotAllowed.
RouteMatch match_route(Method method, std::string_view path);

// A request target split into its path and query (without the "?"; a fragment is dropped).
struct Target {
  std::string_view path;
  std::string_view query;
};

// Accepts the origin form ("/ping?x=1") and the absolute form ("http://host/ping?x=1", path "/"
// when it has none); nothing for any other form.
std::optional<Target> split_target(std::string_view target);

}  // namespace engine
