/*
 * Runs the router's two functions over tables of inputs and expected results. The route cases
 * cover matching methods, HEAD standing in for GET, near misses in the path and paths that exist
 * under another method. The target cases cover both accepted forms and a list of refused ones. A
 * new route or form needs its rows here, and the failing input is printed with a failed check.
 */
#include "engine/router.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

using Outcome = RouteMatch::Outcome;

TEST(Router, MatchesTheRouteTable) {
  struct Case {
    Method method;
    std::string_view path;
    Outcome outcome;
    RouteId route;
    std::string_view capture;
  };
  // The {} in the NotFound rows is the enumeration's zero value, Ping. It is a placeholder, as the
  // route is not compared for that outcome. The rows "/pin" and "/pin/" differ on purpose: POST to
  // the first meets the DELETE route's path, while the second matches no pattern at all.
  const Case cases[] = {
      {Method::Get, "/ping", Outcome::Found, RouteId::Ping, ""},
      {Method::Head, "/ping", Outcome::Found, RouteId::Ping, ""},
      {Method::Post, "/pin/photos/2024", Outcome::Found, RouteId::Pin, "photos/2024"},
      {Method::Post, "/pin/a", Outcome::Found, RouteId::Pin, "a"},
      {Method::Post, "/pin//x/", Outcome::Found, RouteId::Pin, "/x/"},
      {Method::Post, "/pin/a%20b", Outcome::Found, RouteId::Pin, "a%20b"},
      {Method::Delete, "/pin", Outcome::Found, RouteId::Delete, ""},
      {Method::Post, "/pin", Outcome::MethodNotAllowed, RouteId::Delete, ""},
      {Method::Post, "/pin/", Outcome::NotFound, {}, ""},  // the capture needs a character
      {Method::Delete, "/pin/abc", Outcome::MethodNotAllowed, RouteId::Pin, ""},
      {Method::Head, "/pin/abc", Outcome::MethodNotAllowed, RouteId::Pin, ""},
      {Method::Post, "/ping", Outcome::MethodNotAllowed, RouteId::Ping, ""},
      {Method::Other, "/ping", Outcome::MethodNotAllowed, RouteId::Ping, ""},
      {Method::Get, "/pinx", Outcome::NotFound, {}, ""},
      {Method::Get, "/ping/", Outcome::NotFound, {}, ""},
      {Method::Get, "/PING", Outcome::NotFound, {}, ""},
      {Method::Get, "/", Outcome::NotFound, {}, ""},
      {Method::Get, "", Outcome::NotFound, {}, ""},
      {Method::Get, "/pins", Outcome::Found, RouteId::PinList, ""},
      {Method::Head, "/pins", Outcome::Found, RouteId::PinList, ""},
      {Method::Post, "/pins", Outcome::MethodNotAllowed, RouteId::PinList, ""},
      {Method::Get, "/pins/0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a", Outcome::Found,
       RouteId::PinStatus, "0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a"},
      {Method::Head, "/pins/x/y", Outcome::Found, RouteId::PinStatus, "x/y"},
      {Method::Delete, "/pins/x", Outcome::MethodNotAllowed, RouteId::PinStatus, ""},
      {Method::Get, "/pins/", Outcome::NotFound, {}, ""},
      {Method::Get, "/metrics", Outcome::Found, RouteId::Metrics, ""},
      {Method::Head, "/metrics", Outcome::Found, RouteId::Metrics, ""},
      {Method::Put, "/metrics", Outcome::MethodNotAllowed, RouteId::Metrics, ""},
      {Method::Get, "/metrics/", Outcome::NotFound, {}, ""},
  };
  for (const auto& c : cases) {
    RouteMatch m = match_route(c.method, c.path);
    EXPECT_EQ(m.outcome, c.outcome) << c.path;
    // A path with another method still names its route: the metrics count the 405 there.
    if (c.outcome != Outcome::NotFound) {
      EXPECT_EQ(m.route, c.route) << c.path;
    }
    // A capture is set just when the route is found, so the empty capture in the other rows is not
    // checked.
    if (c.outcome == Outcome::Found) {
      EXPECT_EQ(m.capture, c.capture) << c.path;
    }
  }
}

TEST(Router, SplitsRequestTargets) {
  struct Case {
    std::string_view target;
    std::string_view path;
    std::string_view query;
  };
  // "/pin/a?" and "/pin/a" would give the same result, as an empty query is not told apart from a
  // missing one. The last two rows have no path after the host, which yields "/".
  const Case cases[] = {
      {"/ping", "/ping", ""},    {"/pin/a?id=7&b=1", "/pin/a", "id=7&b=1"},
      {"/pin/a?", "/pin/a", ""}, {"/pin/a?x=1#frag", "/pin/a", "x=1"},
      {"/a?b?c", "/a", "b?c"},   {"http://host:80/ping?x=1", "/ping", "x=1"},
      {"http://host", "/", ""},  {"http://host?id=1", "/", "id=1"},
  };
  for (const auto& c : cases) {
    auto t = split_target(c.target);
    // ASSERT leaves the test here on failure, so the empty optional is not dereferenced below.
    ASSERT_TRUE(t) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->query, c.query) << c.target;
  }
  // In order: an empty target, two without a leading slash or "://", a scheme that starts with a
  // digit, and an empty scheme.
  for (std::string_view bad : {"", "*", "ping", "1http://x/", "://x/"}) {
    EXPECT_FALSE(split_target(bad)) << bad;
  }
}

}  // namespace
}  // namespace engine
