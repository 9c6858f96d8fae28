// HTTP/1.1 exchanges with the object stack over a pool of kept-alive TCP connections.
// The only part of the stack client that knows Beast; everything else sees wire::HttpRequest
// and wire::HttpReply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "stack/client_wire.h"

namespace stack {

class HttpPool : public std::enable_shared_from_this<HttpPool> {
 public:
  using Clock = std::chrono::steady_clock;
  // Replies with a larger body are refused (OutOfLimit), so a faulty peer cannot exhaust memory.
  static constexpr std::size_t kDefaultBodyLimit = 64u << 20;

  HttpPool(boost::asio::any_io_executor ex, wire::Endpoint endpoint, std::size_t max_idle,
           std::size_t body_limit = kDefaultBodyLimit);
  ~HttpPool();
  HttpPool(const HttpPool&) = delete;
  HttpPool& operator=(const HttpPool&) = delete;

  // Sends one request and reads its reply, all by `deadline` (else Timeout). Any status comes
  // back as a reply; transport failures are ConnectFailed. A kept-alive connection that turns
  // out closed before any reply byte arrived is replaced and the request sent once more.
  // Safe to call from many coroutines on a multi-threaded io_context: the connections live on
  // the pool's strand (executor()); a coroutine whose executor is that strand exchanges
  // directly, any other one is carried over to the strand and back.
  boost::asio::awaitable<StackResult<wire::HttpReply>> exchange(wire::HttpRequest request,
                                                                Clock::time_point deadline);

  // The strand every exchange of this pool runs on.
  const boost::asio::any_io_executor& executor() const { return strand_; }

  // HTTP requests written (a transparent resend counts again) and TCP connections opened.
  std::uint64_t requests_sent() const { return requests_sent_.load(); }
  std::uint64_t connections_opened() const { return connections_opened_.load(); }

 private:
  struct Conn;
  // The exchange itself, on the strand.
  boost::asio::awaitable<StackResult<wire::HttpReply>> run(wire::HttpRequest request,
                                                           Clock::time_point deadline);
  // `run` carried over to the strand from another executor; `self` keeps the pool alive.
  boost::asio::awaitable<StackResult<wire::HttpReply>> carried_over(std::shared_ptr<HttpPool> self,
                                                                    wire::HttpRequest request,
                                                                    Clock::time_point deadline);
  boost::asio::awaitable<StackResult<std::shared_ptr<Conn>>> connect(Clock::time_point deadline);
  std::shared_ptr<Conn> take_idle();
  void give_back(std::shared_ptr<Conn> conn);

  boost::asio::any_io_executor strand_;
  wire::Endpoint endpoint_;
  std::string host_header_;
  std::size_t max_idle_;
  std::size_t body_limit_;
  std::vector<std::shared_ptr<Conn>> idle_;  // touched only on the strand
  std::atomic<std::uint64_t> requests_sent_{0};
  std::atomic<std::uint64_t> connections_opened_{0};
};

}  // namespace stack
