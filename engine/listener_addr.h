// Turning the configured listen address into listener addresses, before name resolution.
//
// Accepted forms: a socket address ("127.0.0.1:9091", "[::1]:9091", "localhost:9091"), or a URL
// with the scheme "http" or "tcp" (TCP, port 80 when absent) or "http+unix" (a Unix-domain
// socket at the URL's host followed by its path). TLS schemes are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "engine/serve_error.h"

namespace engine {

// A TCP listener by host (name or IP address text without brackets) and port.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// A Unix-domain socket listener by file path.
struct UnixPath {
  std::string path;
  bool operator==(const UnixPath&) const = default;
};

using ListenerAddr = std::variant<HostPort, UnixPath>;

// The host and port when `text` as a whole has the form of a socket address ("host:port" with a
// decimal port, an IPv6 host in brackets). Whether it names a real socket address is decided by
// name resolution; when that fails the text is read as a URL instead.
std::optional<HostPort> socket_addr_form(std::string_view text);

// Reads `text` as a listener URL. Errors: "parsing TLS listeners not supported yet",
// "unrecognized url scheme", "unable to parse listener from `<text>`".
common::Result<ListenerAddr, IoError> parse_listener_url(std::string_view text);

}  // namespace engine
