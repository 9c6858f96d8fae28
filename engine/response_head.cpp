/*
 * Builds the text of a response head by appending to a buffer the caller reuses. build_head takes
 * a prepared status line where there is one and formats the line otherwise, then adds the fields.
 * The date is passed in rather than read here, so http_date_now can supply a per-thread cached
 * text and a test can supply a fixed one.
 */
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
    case 401:
      return "HTTP/1.1 401 Unauthorized\r\n";
    case 403:
      return "HTTP/1.1 403 Forbidden\r\n";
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
    case 503:
      return "HTTP/1.1 503 Service Unavailable\r\n";
    default:
      return {};
  }
}

// Writes the date text into `out` and returns its length.
std::size_t format_date(std::time_t t, char (&out)[64]) {
  // gmtime_r fills the caller's struct, so threads do not share a result. The text is 29
  // characters and fits the buffer.
  std::tm tm{};
  gmtime_r(&t, &tm);
  return std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
}

}  // namespace

std::string format_http_date(std::time_t t) {
  char text[64];
  return std::string(text, format_date(t, text));
}

std::string_view http_date_now() {
  // Plain thread_locals: no initialisation guard on the way of every response.
  thread_local std::time_t cached_second = -1;
  thread_local char text[64];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    length = format_date(now, text);
    cached_second = now;
  }
  // The view points into this thread's buffer, which a later call in another second overwrites;
  // use it on the same thread before then.
  return std::string_view(text, length);
}

void build_head(std::string& out, const ResponseHead& head, std::string_view date) {
  out.clear();
  if (std::string_view line = status_line(head.status); !line.empty()) {
    out += line;
  } else {
    // For example 201, which has no prepared line, becomes "HTTP/1.1 201 Created".
    const auto reason =
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(head.status));
    fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", head.status,
                   std::string_view(reason.data(), reason.size()));
  }
  // The status line brings its own CRLF. From here on a field is written without one, and whatever
  // follows starts with it.
  out += "date: ";
  out += date;
  if (!head.content_type.empty()) {
    out += "\r\ncontent-type: ";
    out += head.content_type;
  }
  for (const HeaderField& field : head.extra) {
    out += "\r\n";
    out += field.name;
    out += ": ";
    out += field.value;
  }
  out += "\r\ncontent-length: ";
  // A 64-bit size has at most 20 digits, so to_chars cannot run out of room.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, head.body_size);
  out.append(digits, end);
  if (!head.keep_alive)
    out += "\r\nconnection: close";
  else if (head.version < 11)
    out += "\r\nconnection: keep-alive";
  // The first CRLF ends the last field, the second is the empty line.
  out += "\r\n\r\n";
}

}  // namespace engine
