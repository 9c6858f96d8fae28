/*
 * Collects the few parts of a request head that the rest of the server needs, and turns parse
 * failures into HTTP statuses. Beast calls the request line hook first, then the field hook per
 * header field, then the header hook, which judges the framing from the flags gathered so far. An
 * error code set in a hook ends the parse, and status_for_read_error later maps it to an answer.
 */
#include "engine/request_parser.h"

#include <boost/beast/http/error.hpp>

#include "common/text.h"

namespace engine {

namespace beast = boost::beast;
namespace http = beast::http;

// Empty elements are skipped, so ", chunked," counts one coding and passes, while "chunked,
// chunked" counts two and fails.
bool is_single_chunked(std::string_view list) {
  std::size_t codings = 0;
  bool chunked = false;
  while (true) {
    const std::size_t comma = list.find(',');
    std::string_view element = list.substr(0, comma);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
      element.remove_prefix(1);
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t'))
      element.remove_suffix(1);
    if (!element.empty()) {
      ++codings;
      chunked = common::iequals(element, "chunked");
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma the list is empty; the next round finds no comma and ends the loop.
    list.remove_prefix(comma + 1);
  }
  return codings == 1 && chunked;
}

void RequestParser::on_request_impl(http::verb method, string_view, string_view target, int version,
                                    error_code&) {
  verb_ = method;
  // Logged by the static name: `method_str` points into the read buffer, which moves on.
  if (method != http::verb::unknown) {
    beast::string_view name = http::to_string(method);
    method_text_ = std::string_view(name.data(), name.size());
  }
  // Copied for the same reason: the view does not outlive the read buffer's contents.
  target_.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_version;
}

void RequestParser::on_field_impl(http::field field, string_view, string_view value, error_code&) {
  if (field == http::field::transfer_encoding) {
    // Repeated fields form one list: the framing must hold for all of them together.
    ++transfer_encodings_;
    // A second field brings the count to 2 and clears the flag, even if both say "chunked".
    single_chunked_ = transfer_encodings_ == 1 && is_single_chunked({value.data(), value.size()});
  } else if (field == http::field::content_length) {
    content_length_ = true;
  } else if (field == http::field::authorization) {
    ++authorization_fields_;
    authorization_.assign(value.data(), value.size());
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  if (transfer_encodings_ == 0) return;
  // Judged after the last field, so the order of Content-Length and Transfer-Encoding does not
  // matter.
  if (!single_chunked_ || content_length_ || version_ < 11) ec = http::error::bad_transfer_encoding;
}

Method to_method(http::verb v) {
  switch (v) {
    case http::verb::get:
      return Method::Get;
    case http::verb::head:
      return Method::Head;
    case http::verb::post:
      return Method::Post;
    case http::verb::delete_:
      return Method::Delete;
    case http::verb::put:
      return Method::Put;
    case http::verb::patch:
      return Method::Patch;
    case http::verb::options:
      return Method::Options;
    default:
      return Method::Other;
  }
}

unsigned status_for_read_error(const beast::error_code& ec) {
  // Errors from outside Beast's HTTP parser, such as socket errors, get no answer.
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return 0;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == http::error::need_more || ec == http::error::need_buffer)
    return 0;
  return 400;
}

}  // namespace engine
