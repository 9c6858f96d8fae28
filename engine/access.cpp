/*
 * Decides which scope a route demands and builds the HTTP reply, and the metric count, for a
 * request that was turned down.
 */
#include "engine/access.h"

#include "engine/endpoints.h"
#include "engine/pin_status.h"
#include "metrics/node_metrics.h"

namespace engine {

std::optional<auth::Scope> needed_scope(RouteId route, bool protect_probes) {
  // There is no default label: a route without a case would fall under the probe rule below.
  switch (route) {
    case RouteId::Pin:
      return auth::Scope::pin;
    case RouteId::Delete:
      return auth::Scope::remove;
    case RouteId::PinList:
    case RouteId::PinStatus:
      return auth::Scope::read;
    case RouteId::Ping:
    case RouteId::Metrics:
      break;
  }
  if (protect_probes) return auth::Scope::read;
  return std::nullopt;
}

Reply refusal(const auth::Decision& decision) {
  using Outcome = auth::Decision::Outcome;
  // An outcome that is neither missing nor unknown counts as forbidden.
  metrics::node().auth_failure(decision.outcome == Outcome::missing ? metrics::AuthFailure::Missing
                               : decision.outcome == Outcome::unknown
                                   ? metrics::AuthFailure::Unknown
                                   : metrics::AuthFailure::Forbidden);
  Reply reply{decision.status(), kContentTypeApplicationJson, error_json(decision.reason)};
  // The challenge asks the client to authenticate, so a 403 goes without it.
  if (decision.status() == 401)
    reply.fields.push_back({"www-authenticate", std::string(auth::kChallenge)});
  return reply;
}

}  // namespace engine
