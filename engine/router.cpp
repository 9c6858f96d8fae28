/*
 * Splits a request target into path and query, and finds the route for a method and path by
 * scanning a small fixed table. A caller would split first, because match_route compares the path
 * as it stands and a query would spoil an exact match. The results are views into the caller's
 * text or literals, with nothing copied or percent-decoded, so the target's storage must outlive
 * them.
 */
#include "engine/router.h"

#include <optional>

namespace engine {

namespace {

struct Route {
  Method method;
  std::string_view pattern;  // a trailing "*name" captures one or more characters
  RouteId id;
};

// Order matters when patterns share a path: the first one names the route reported for a wrong
// method.
constexpr Route kRoutes[] = {
    {Method::Get, "/ping", RouteId::Ping},
    {Method::Post, "/pin/*object", RouteId::Pin},
    {Method::Delete, "/pin", RouteId::Delete},
    {Method::Get, "/pins", RouteId::PinList},
    {Method::Get, "/pins/*request_id", RouteId::PinStatus},
    {Method::Get, "/metrics", RouteId::Metrics},
};

// The capture when `path` matches `pattern` (empty for an exact pattern), nothing otherwise.
std::optional<std::string_view> match_pattern(std::string_view pattern, std::string_view path) {
  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) {
    if (pattern == path) return std::string_view();
    return std::nullopt;
  }
  std::string_view prefix = pattern.substr(0, star);
  // Using <= demands at least one captured character: "/pin/" is as long as its prefix and does
  // not match.
  if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return std::nullopt;
  return path.substr(prefix.size());
}

}  // namespace

RouteMatch match_route(Method method, std::string_view path) {
  RouteMatch result;
  const Method wanted = method == Method::Head ? Method::Get : method;
  for (const Route& route : kRoutes) {
    auto capture = match_pattern(route.pattern, path);
    if (!capture) continue;
    if (route.method == wanted) {
      result.outcome = RouteMatch::Outcome::Found;
      result.route = route.id;
      result.capture = *capture;
      return result;
    }
    // The first route of this path names it (the metrics count the request there).
    if (result.outcome == RouteMatch::Outcome::NotFound) result.route = route.id;
    // The scan goes on, since a later row may have the same path with the wanted method.
    result.outcome = RouteMatch::Outcome::MethodNotAllowed;
  }
  return result;
}

std::optional<Target> split_target(std::string_view target) {
  if (std::size_t hash = target.find('#'); hash != std::string_view::npos)
    target = target.substr(0, hash);
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    // Absolute form: a scheme, "://", an authority, then the path.
    std::size_t sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    for (std::size_t i = 0; i < sep; ++i) {
      char c = target[i];
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      // A scheme starts with a letter; digits, "+", "-" and "." may follow.
      if (!alpha && !(i > 0 && other)) return std::nullopt;
    }
    std::size_t start = target.find_first_of("/?", sep + 3);
    if (start == std::string_view::npos) return Target{"/", {}};
    target = target.substr(start);
    if (target.front() == '?') return Target{"/", target.substr(1)};
  }
  // The first "?" splits, so "/a?b?c" keeps "b?c" as its query.
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return Target{target, {}};
  return Target{target.substr(0, q), target.substr(q + 1)};
}

}  // namespace engine
