/*
 * Reads configured listen text in two separate ways, without resolving any name. One splits
 * host:port text at a colon and answers with nothing when the form does not fit; the other parses
 * a URL, whose scheme picks a TCP or a Unix-socket result, and answers with an error. Both put
 * ports through the same strict check, and both copy what they keep, so the result does not depend
 * on the caller's text.
 */
#include "engine/listener_addr.h"

#include <cctype>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace engine {

namespace {

using common::unexpected;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned v = 0;
  // Five digits make at most 99999, so the conversion below cannot overflow and its result needs
  // no check. Leading zeros count: "00080" gives 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::from_chars(text.data(), text.data() + text.size(), v);
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Characters that can appear in a host name or an IPv4 address; anything else cannot resolve,
// so it is not worth a trip to the resolver.
bool is_host_text(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// A loose filter, not a parser: letters beyond hex pass so that a zone such as "fe80::1%eth0" is
// kept. The colon is required, so "[localhost]:80" is refused.
bool is_ipv6_text(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isxdigit(u) && c != ':' && c != '.' && c != '%' && !std::isalnum(u)) return false;
  }
  return host.find(':') != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

IoError unparsable(std::string_view text) {
  return IoError::custom(IoErrorKind::InvalidInput,
                         "unable to parse listener from `" + std::string(text) + "`");
}

}  // namespace

std::optional<HostPort> socket_addr_form(std::string_view text) {
  // The last colon splits the text, so "::1:9091" gives the host "::1", which is then refused for
  // its colons because it has no brackets.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!is_ipv6_text(host)) return std::nullopt;
  } else if (!is_host_text(host)) {
    return std::nullopt;
  }
  return HostPort{std::string(host), *port};
}

common::Result<ListenerAddr, IoError> parse_listener_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return unexpected(unparsable(text));
  }
  const boost::urls::url_view& url = *parsed;
  const std::string scheme = lower(url.scheme());

  if (scheme == "http" || scheme == "tcp") {
    std::string host(url.host_address());  // an IPv6 address without its brackets
    if (host.empty()) {
      return unexpected(unparsable(text));
    }
    std::uint16_t port = 80;
    if (url.has_port()) {
      auto p = parse_port(url.port());
      if (!p) {
        return unexpected(unparsable(text));
      }
      port = *p;
    }
    return ListenerAddr(HostPort{std::move(host), port});
  }
  if (scheme == "http+unix") {
    std::string path = std::string(url.host()) + std::string(url.path());
    if (path.empty()) {
      return unexpected(unparsable(text));
    }
    return ListenerAddr(UnixPath{std::move(path)});
  }
  if (scheme == "https" || scheme == "tls" || scheme == "ssl") {
    return unexpected(
        IoError::custom(IoErrorKind::Other, "parsing TLS listeners not supported yet"));
  }
  return unexpected(IoError::custom(IoErrorKind::Other, "unrecognized url scheme"));
}

}  // namespace engine
