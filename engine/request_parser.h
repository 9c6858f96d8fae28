// Reading of one request from the bytes a client sends, apart from the session that reads the
// socket, so that the framing rules can be tested and fuzzed without a connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>

#include "engine/router.h"

namespace engine {

// True when a Transfer-Encoding list is exactly one "chunked" (list elements may be empty).
bool is_single_chunked(std::string_view list);

// Parses a request head and skips its body without storing either: only the method, the
// target (into a buffer the session reuses) and the version are kept, so a request costs no
// allocation once the session's buffers have grown.
//
// The body is framed by Content-Length or by a single "chunked" coding and nothing else. Any
// other coding is one we do not decode, and "chunked" twice, another coding around it, both
// framings at once or a coding in HTTP/1.0 would let a client (or a proxy in front that reads
// the framing differently) pass a body off as the next request: such a request is refused and
// its connection closed.
//
// The Authorization field, the one other field a handler reads, is kept too (into a buffer the
// session reuses), with the number of such fields.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(std::string& target, std::string& authorization)
      : target_(target), authorization_(authorization) {
    authorization_.clear();
  }

  boost::beast::http::verb verb() const { return verb_; }
  std::string_view method_text() const { return method_text_; }
  int version() const { return version_; }
  // The Authorization field's value (the last one when there are several); empty when absent.
  std::string_view authorization() const { return authorization_; }
  unsigned authorization_fields() const { return authorization_fields_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb method, string_view, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field field, string_view, string_view value,
                     error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  std::string& target_;
  std::string& authorization_;
  unsigned authorization_fields_ = 0;
  boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
  std::string_view method_text_ = "UNKNOWN";
  int version_ = 11;
  unsigned transfer_encodings_ = 0;  // Transfer-Encoding fields seen
  bool single_chunked_ = false;      // they are exactly one "chunked"
  bool content_length_ = false;
};

Method to_method(boost::beast::http::verb v);

// The status to answer a failed read with; 0 when the connection just ends (the client left,
// timed out or sent half a request).
unsigned status_for_read_error(const boost::beast::error_code& ec);

}  // namespace engine
