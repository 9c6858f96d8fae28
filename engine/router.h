// The node's route table: exact paths plus one "/pin/*object" capture.
#pragma once

#include <optional>
#include <string_view>

namespace engine {

enum class Method { Get, Head, Post, Delete, Put, Patch, Options, Other };

enum class RouteId { Ping, Pin, Delete };

struct RouteMatch {
  enum class Outcome { Found, NotFound, MethodNotAllowed };
  Outcome outcome = Outcome::NotFound;
  RouteId route = RouteId::Ping;
  std::string_view object;  // the "/pin/*object" capture, still percent-encoded
};

// Matches the request path (without its query) against, in order: GET "/ping",
// POST "/pin/*object", DELETE "/pin". HEAD is served by the GET route of the same path. A path
// that some route matches for another method only gives MethodNotAllowed.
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
