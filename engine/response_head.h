// The head of a response as the server writes it: status line, Date, Content-Type, the
// handler's own fields, Content-Length and Connection, assembled from prepared parts. No socket and
// no allocation once the buffer has grown, so it is tested on its own.
#pragma once

#include <cstddef>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace engine {

// "Sun, 06 Nov 1994 08:49:37 GMT": the Date header's text for `t`.
std::string format_http_date(std::time_t t);

// The Date header's text for now, formatted at most once per second per thread.
std::string_view http_date_now();

// A header field a handler adds to its response. The name is lower case, as the server's own.
struct HeaderField {
  std::string_view name;  // always a literal
  std::string value;      // the handler's own text: never a CR or LF
};

// What a response head says besides the date.
struct ResponseHead {
  unsigned status = 200;
  std::string_view content_type;  // no Content-Type header when empty
  std::size_t body_size = 0;
  int version = 11;  // the request's HTTP version: 10 or 11
  bool keep_alive = true;
  std::span<const HeaderField> extra = {};  // written after Content-Type
};

// Writes the head, ending with the empty line, into `out` (cleared first; its capacity is kept
// between requests). Field names are lower case; "connection: close" when the connection ends
// after this response, "connection: keep-alive" when an HTTP/1.0 connection stays open.
void build_head(std::string& out, const ResponseHead& head, std::string_view date);

}  // namespace engine
