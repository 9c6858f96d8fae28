// A small blocking HTTP/1.1 client for tests: sends raw bytes and reads responses one at a time
// off one connection, so tests control exactly what goes on the wire.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

namespace engine::testing {

struct Response {
  int status = 0;  // 0: the connection closed before a response
  std::string head;
  std::string body;
  bool has_header(std::string_view line) const { return head.find(line) != std::string::npos; }
};

template <class Socket>
class Client {
 public:
  explicit Client(Socket socket) : socket_(std::move(socket)) {}

  void send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
  }

  // One response. For a HEAD request the body is not read (there is none).
  Response read(bool head_request = false) {
    Response r;
    boost::system::error_code ec;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(ec)) return r;
    }
    r.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    if (r.head.size() < 12) return r;
    r.status = std::stoi(r.head.substr(9, 3));
    std::size_t cl = r.head.find("content-length: ");
    std::size_t length = cl == std::string::npos ? 0 : std::stoul(r.head.substr(cl + 16));
    if (head_request) length = 0;
    while (buf_.size() < length) {
      if (!fill(ec)) break;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, std::min(length, buf_.size()));
    return r;
  }

  Response request(std::string_view raw, bool head_request = false) {
    send(raw);
    return read(head_request);
  }

  // True when the server closes the connection (rather than sending more).
  bool closed_by_server() {
    boost::system::error_code ec;
    while (fill(ec)) {
    }
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  Socket& socket() { return socket_; }

 private:
  bool fill(boost::system::error_code& ec) {
    char tmp[4096];
    std::size_t n = socket_.read_some(boost::asio::buffer(tmp), ec);
    if (ec) return false;
    buf_.append(tmp, n);
    return true;
  }

  Socket socket_;
  std::string buf_;
};

}  // namespace engine::testing
