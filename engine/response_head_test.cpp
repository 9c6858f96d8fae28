/*
 * Checks the response head byte by byte where the layout matters, and by its parts where many
 * statuses are compared. The tests go through head_of, which fixes the date and starts from a
 * dirty buffer, so results do not depend on the clock. The date formatter is tested apart, with
 * fixed times and one look at the current time.
 */
#include "engine/response_head.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

std::string head_of(const ResponseHead& fields) {
  // The old text must vanish: if build_head appended without clearing, the exact comparisons below
  // would fail.
  std::string out = "left over from the last request";
  build_head(out, fields, kDate);
  return out;
}

TEST(ResponseHead, AssemblesTheWholeHead) {
  // The initialisers follow the member order of ResponseHead: status, content type, body size,
  // version, keep_alive. The omitted extra stays empty.
  EXPECT_EQ(head_of({200, "application/json", 136, 11, true}),
            "HTTP/1.1 200 OK\r\n"
            "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "content-type: application/json\r\n"
            "content-length: 136\r\n"
            "\r\n");
  // No content type: no header; a closing connection says so.
  EXPECT_EQ(head_of({404, {}, 0, 11, false}),
            "HTTP/1.1 404 Not Found\r\n"
            "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "content-length: 0\r\n"
            "connection: close\r\n"
            "\r\n");
  // A handler's own fields follow the content type, in their order.
  const HeaderField fields[] = {{"retry-after", "5"}, {"location", "/pins/x"}};
  // The array converts to a span that does not own it, so the fields must live until the head is
  // built.
  EXPECT_EQ(head_of({503, "text/plain; charset=utf-8", 4, 11, true, fields}),
            "HTTP/1.1 503 Service Unavailable\r\n"
            "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "content-type: text/plain; charset=utf-8\r\n"
            "retry-after: 5\r\n"
            "location: /pins/x\r\n"
            "content-length: 4\r\n"
            "\r\n");
}

TEST(ResponseHead, StatusLineAndConnectionHeader) {
  // A row pairs a status, version and keep_alive with the expected first line and connection
  // header. HTTP/1.1 stays open by default, so an open 1.1 connection expects no header, while an
  // open 1.0 one expects keep-alive.
  struct Case {
    unsigned status;
    int version;
    bool keep_alive;
    std::string status_line;
    std::string connection;  // the connection header line, empty when there is none
  };
  const Case cases[] = {
      {200, 11, true, "HTTP/1.1 200 OK", ""},
      {200, 10, true, "HTTP/1.1 200 OK", "connection: keep-alive"},
      {200, 10, false, "HTTP/1.1 200 OK", "connection: close"},
      {400, 11, false, "HTTP/1.1 400 Bad Request", "connection: close"},
      {401, 11, true, "HTTP/1.1 401 Unauthorized", ""},
      {403, 11, true, "HTTP/1.1 403 Forbidden", ""},
      {405, 11, true, "HTTP/1.1 405 Method Not Allowed", ""},
      {413, 11, false, "HTTP/1.1 413 Payload Too Large", "connection: close"},
      {431, 11, false, "HTTP/1.1 431 Request Header Fields Too Large", "connection: close"},
      {500, 11, true, "HTTP/1.1 500 Internal Server Error", ""},
      // Statuses without a prepared line get their standard reason.
      {201, 11, true, "HTTP/1.1 201 Created", ""},
      {503, 11, true, "HTTP/1.1 503 Service Unavailable", ""},
  };
  for (const auto& c : cases) {
    const std::string head = head_of({c.status, "json", 2, c.version, c.keep_alive});
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status_line) << c.status;
    const bool has_connection = head.find("connection:") != std::string::npos;
    EXPECT_EQ(has_connection, !c.connection.empty()) << c.status << " " << head;
    if (!c.connection.empty()) {
      // The pattern ends with the empty line, so this also proves that the connection header is
      // the last field.
      EXPECT_NE(head.find("\r\n" + c.connection + "\r\n\r\n"), std::string::npos) << head;
    }
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  }
}

TEST(ResponseHead, DatesAreImfFixdateInGmt) {
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_http_date(784111777), kDate);
  // The year 2000 is divisible by 400, so it has a 29 February although it is a century year.
  EXPECT_EQ(format_http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  const std::string_view now = http_date_now();
  // The current time cannot be compared with a fixed text, but the format has a constant width of
  // 29 characters, so length and ending are checked instead.
  EXPECT_EQ(now.size(), kDate.size());
  EXPECT_EQ(now.substr(now.size() - 4), " GMT");
}

}  // namespace
}  // namespace engine
