// HTTP/1.1 transport of the stand-in stack: accepts connections, reads requests with bounded
// sizes, hands them to the Service and writes the replies, with keep-alive. All Beast code of
// this folder is in server.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "stack-sim/service.h"

namespace stack_sim {

struct ServerLimits {
  std::size_t header_bytes = 16 * 1024;
  std::size_t body_bytes = 16 * 1024 * 1024;
  // A connection without a complete request for this long is closed.
  std::chrono::seconds idle{300};
};

class HttpServer {
 public:
  // Binds host:port (port 0 picks a free one) and starts accepting on `ioc`. Requests that read
  // local files run on `file_pool`, so slow disks never hold up the network threads.
  static stack::StackResult<std::unique_ptr<HttpServer>> start(boost::asio::io_context& ioc,
                                                               const std::string& host,
                                                               std::uint16_t port, Service& service,
                                                               boost::asio::thread_pool& file_pool,
                                                               ServerLimits limits = {});
  ~HttpServer();

  std::uint16_t port() const { return port_; }
  // Stops accepting; open connections end after their current request.
  void close();

  struct Impl;  // shared with the connection tasks, defined in server.cpp

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl, std::uint16_t port)
      : impl_(std::move(impl)), port_(port) {}
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_;
};

}  // namespace stack_sim
