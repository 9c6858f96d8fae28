// libFuzzer entry for what a client sends on a connection: the bytes are read as the server
// reads them (one request parser per request, the session's limits, until an error or a request
// that closes the connection), and each request's target goes through the route table and its
// decoders. The input is read twice, once as one piece and once in small pieces, and both reads
// must see the same requests and end at the same one: the framing of a request may not depend
// on how the bytes arrive.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "common/fuzz/fuzz_text.h"
#include "common/text.h"
#include "engine/decode.h"
#include "engine/http_server.h"
#include "engine/query_s.h"
#include "engine/request_parser.h"
#include "engine/router.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace engine;

// A client that sends `data` in pieces of at most `piece` bytes, then ends its side.
class PieceStream {
 public:
  PieceStream(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    if (data_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    const std::size_t n =
        asio::buffer_copy(buffers, asio::buffer(data_.data(), std::min(piece_, data_.size())));
    data_.remove_prefix(n);
    ec = {};
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t piece_;
};

// What the server makes of each request on the connection, one line per request; empty when it
// broke a rule (which traps).
std::string transcript(std::string_view data, std::size_t piece) {
  const ServerLimits limits;
  PieceStream stream(data, piece);
  beast::flat_buffer buffer;
  std::string target;
  std::string authorization;
  std::string out;
  for (;;) {
    RequestParser parser(target, authorization);
    parser.header_limit(limits.header_limit);
    parser.body_limit(limits.body_limit);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) {
      const unsigned status = status_for_read_error(ec);
      if (status != 0 && status != 400 && status != 413 && status != 431) __builtin_trap();
      // Which answer a broken request gets may depend on where the bytes were cut: the parser
      // checks a request line as far as it has it, and once it has waited for more it looks
      // again only when the whole head is there. A connection that ends before then is closed
      // without an answer, one that has all of it gets 400. Either way nothing more is read.
      out += "error\n";
      return out;
    }
    if (parser.version() != 10 && parser.version() != 11) __builtin_trap();
    if (parser.method_text().empty() || target.empty()) __builtin_trap();
    out += fmt::format("{} {} {} {}", parser.method_text(), target, parser.version(),
                       parser.keep_alive());
    const auto split = split_target(target);
    if (!split) {
      out += " 400\n";
      return out;
    }
    if (split->path.empty() || split->path.front() != '/') __builtin_trap();
    const RouteMatch m = match_route(to_method(parser.verb()), split->path);
    out += fmt::format(" {}", static_cast<int>(m.outcome));
    if (m.outcome == RouteMatch::Outcome::Found) {
      // The capture is a part of the path, as received.
      if (!m.capture.empty() && split->path.find(m.capture) == std::string_view::npos)
        __builtin_trap();
      out += fmt::format(" {}", static_cast<int>(m.route));
      if (m.route == RouteId::Pin) {
        const auto object = decode_object_param(m.capture);
        if (object && !common::is_valid_utf8(*object)) __builtin_trap();
      }
      const auto query = decode_query(split->query);
      out += query ? " q\n" : " no-q\n";
    } else {
      out += '\n';
    }
    if (!parser.keep_alive()) return out;
  }
}

bool connection_holds(std::string_view data) {
  // The piece size comes from the input, so that the fuzzer can steer where the cuts fall.
  const std::size_t piece = data.empty() ? 1 : 1 + static_cast<unsigned char>(data.back()) % 13;
  const std::string whole = transcript(data, data.size() + 1);
  const std::string pieces = transcript(data, piece);
  if (whole == pieces) return true;
  fmt::print(stderr, "read as one piece:\n{}read in pieces of {} bytes:\n{}", whole, piece, pieces);
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#if defined(FUZZ_TARGET_http_request)
  bool ok = connection_holds(common::fuzz::as_text(data, size));
#else
#error "define one FUZZ_TARGET_<name>"
#endif
  if (!ok) __builtin_trap();
  return 0;
}
