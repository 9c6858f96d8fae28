// The log target of the HTTP node: requests and responses, deletes, the listen addresses.
#pragma once

namespace engine {

inline constexpr const char* kHttpNodeTarget = "engine::http_node";

}  // namespace engine
