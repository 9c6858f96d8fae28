// Where the node listens, as the client finds it, and the token it presents.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/listener_addr.h"

namespace client {

// The node's address: a TCP host and port, or a Unix-domain socket.
using Address = engine::ListenerAddr;

// Reads an address in the forms the node's bind_address takes ("host:port", "http://host[:port]",
// "tcp://host[:port]", "http+unix:///path/to.sock"), with the node's own parser. A wildcard host
// (0.0.0.0, ::) is where the node listens on every interface, not a place to connect to: the
// client goes to the loopback address of the same family.
common::Result<Address, std::string> parse_address(std::string_view text);

// The address of the configuration file's text: its bind_address, or the node's default when the
// nine settings cannot be read (the node then runs with all its defaults, that address included).
common::Result<Address, std::string> address_from_config(std::string_view toml_text);

// "host:port" (brackets around an IPv6 host) or "unix:<path>", for messages.
std::string describe(const Address& address);

// The token from the text of a token file (one final newline, "\n" or "\r\n", removed) or of the
// environment. The error never quotes the token: a token that is empty, or holds a byte a header
// cannot carry (a control character or a space), is refused by what it is, not by its text.
common::Result<std::string, std::string> token_from_text(std::string_view text,
                                                         std::string_view source);

}  // namespace client
