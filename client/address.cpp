/*
 * Finds the address to connect to, from a text or from a configuration, and checks the token to
 * send. Both sources go through parse_address, so a wildcard host is replaced by loopback in
 * either case.
 */
#include "client/address.h"

#include "common/config.h"

namespace client {

common::Result<Address, std::string> parse_address(std::string_view text) {
  Address address;
  if (auto host_port = engine::socket_addr_form(text)) {
    address = *host_port;
  } else {
    // Tried only when the text is not a bare host and port. The parser's own error gives way to
    // one message that quotes the input.
    auto url = engine::parse_listener_url(text);
    if (!url) return common::unexpected("cannot read the address \"" + std::string(text) + "\"");
    address = *url;
  }
  if (auto* tcp = std::get_if<engine::HostPort>(&address)) {
    if (tcp->host == "0.0.0.0") tcp->host = "127.0.0.1";
    if (tcp->host == "::" || tcp->host == "0:0:0:0:0:0:0:0") tcp->host = "::1";
  }
  return address;
}

common::Result<Address, std::string> address_from_config(std::string_view toml_text) {
  auto config = common::Config::parse(toml_text);
  // The default stands in only when parsing fails. A bind_address that was read but is no address
  // becomes an error below.
  const std::string bind = config ? config->bind_address : common::Config{}.bind_address;
  auto address = parse_address(bind);
  if (!address) return common::unexpected("bind_address: " + address.error());
  return address;
}

std::string describe(const Address& address) {
  if (const auto* unix_path = std::get_if<engine::UnixPath>(&address))
    return "unix:" + unix_path->path;
  const auto& tcp = std::get<engine::HostPort>(address);
  // Without brackets, host ::1 with port 9 would print as ::1:9, where the port cannot be told
  // from the address.
  const bool v6 = tcp.host.find(':') != std::string::npos;
  return (v6 ? "[" + tcp.host + "]" : tcp.host) + ":" + std::to_string(tcp.port);
}

common::Result<std::string, std::string> token_from_text(std::string_view text,
                                                         std::string_view source) {
  // Removes one newline only: "abc\n\n" keeps the other and is refused below.
  if (text.ends_with("\n")) text.remove_suffix(1);
  if (text.ends_with("\r")) text.remove_suffix(1);
  if (text.empty()) return common::unexpected(std::string(source) + " holds no token");
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would wrongly count as below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f)
      return common::unexpected(std::string(source) +
                                " holds more than one line, a space or a control character: not "
                                "a token");
  }
  return std::string(text);
}

}  // namespace client
