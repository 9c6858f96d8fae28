#include "engine/response_head.h"

#include <charconv>
#include <iterator>

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>

namespace engine {

namespace {

// "HTTP/1.1 200 OK\r\n" and the like, prepared once for the statuses the node sends.
std::string_view status_line(unsigned status) {
  switch (status) {
    case 200:
      return "HTTP/1.1 200 OK\r\n";
    case 400:
      return "HTTP/1.1 400 Bad Request\r\n";
    case 404:
      return "HTTP/1.1 404 Not Found\r\n";
    case 405:
      return "HTTP/1.1 405 Method Not Allowed\r\n";
    case 413:
      return "HTTP/1.1 413 Payload Too Large\r\n";
    case 431:
      return "HTTP/1.1 431 Request Header Fields Too Large\r\n";
    case 500:
      return "HTTP/1.1 500 Internal Server Error\r\n";
    default:
      return {};
  }
}

}  // namespace

std::string format_http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, length);
}

std::string_view http_date_now() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    text = format_http_date(now);
    cached_second = now;
  }
  return text;
}

void build_head(std::string& out, const ResponseHead& head, std::string_view date) {
  out.clear();
  if (std::string_view line = status_line(head.status); !line.empty()) {
    out += line;
  } else {
    const auto reason =
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(head.status));
    fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", head.status,
                   std::string_view(reason.data(), reason.size()));
  }
  out += "date: ";
  out += date;
  if (!head.content_type.empty()) {
    out += "\r\ncontent-type: ";
    out += head.content_type;
  }
  out += "\r\ncontent-length: ";
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, head.body_size);
  out.append(digits, end);
  if (!head.keep_alive)
    out += "\r\nconnection: close";
  else if (head.version < 11)
    out += "\r\nconnection: keep-alive";
  out += "\r\n\r\n";
}

}  // namespace engine
