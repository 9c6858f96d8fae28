// Access control on the node's routes: the scope each route needs, and the reply to a request
// that access control refuses. The decision itself is auth/access.h's.
#pragma once

#include <optional>

#include "auth/access.h"
#include "engine/http_server.h"
#include "engine/router.h"

namespace engine {

// POST /pin/... needs "pin", DELETE /pin "delete", GET /pins and /pins/<id> "read"; GET /ping
// and GET /metrics nothing, or "read" with `protect_probes`.
std::optional<auth::Scope> needed_scope(RouteId route, bool protect_probes);

// 401 (with WWW-Authenticate) or 403, the reason as a JSON error; counted in
// pin_node_http_auth_failures_total.
Reply refusal(const auth::Decision& decision);

}  // namespace engine
