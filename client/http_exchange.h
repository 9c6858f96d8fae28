// The client's HTTP/1.1 exchanges with the node: one connection per request, blocking the
// calling thread, each step under a timeout. The only Beast code of the client.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "client/address.h"
#include "client/transport.h"

namespace client {

inline constexpr std::chrono::milliseconds kConnectTimeout{5000};

// A transport to the node at `address`, presenting `token` (when there is one) as
// "Authorization: Bearer <token>" and nowhere else.
Transport http_transport(Address address, std::optional<std::string> token,
                         std::chrono::milliseconds connect_timeout = kConnectTimeout);

}  // namespace client
