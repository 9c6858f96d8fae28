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

  // Sends one request and reads its reply, all by `deadline` (else Timeout; time_point::max():
  // no deadline, the exchange ends with its connection). Any status comes
  // back as a reply; transport failures are ConnectFailed. A kept-alive connection that turns
  // out closed before any reply byte arrived is replaced and the request sent once more.
  // Safe to call from many coroutines on a multi-threaded io_context: the connections live on
  // the pool's strand (executor()); a coroutine whose executor is that strand exchanges
  // directly, any other one is carried over to the strand and back.
  boost::asio::awaitable<StackResult<wire::HttpReply>> exchange(wire::HttpRequest request,
                                                                Clock::time_point deadline);
  // The same for a caller that knows its coroutine's executor (`caller`): no coroutine frame of
  // its own when that is the pool's strand.
  boost::asio::awaitable<StackResult<wire::HttpReply>> exchange(
      wire::HttpRequest request, Clock::time_point deadline,
      const boost::asio::any_io_executor& caller);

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
  // `run` carried over to the strand from another executor and back.
  boost::asio::awaitable<StackResult<wire::HttpReply>> carry_over(wire::HttpRequest request,
                                                                  Clock::time_point deadline);
  // `run` on the strand; `self` keeps the pool alive.
  boost::asio::awaitable<StackResult<wire::HttpReply>> carried_over(std::shared_ptr<HttpPool> self,
                                                                    wire::HttpRequest request,
                                                                    Clock::time_point deadline);
  // Once no exchange is left, cancels the waits of the idle connections.
  void sweep_when_idle();
  boost::asio::awaitable<StackResult<std::shared_ptr<Conn>>> connect(Clock::time_point deadline);
  std::shared_ptr<Conn> take_idle();
  void give_back(std::shared_ptr<Conn> conn);

  boost::asio::any_io_executor strand_;
  wire::Endpoint endpoint_;
  std::string host_header_;
  std::size_t max_idle_;
  std::size_t body_limit_;
  // Touched only on the strand.
  std::vector<std::shared_ptr<Conn>> idle_;
  std::size_t active_ = 0;  // exchanges running
  bool sweep_posted_ = false;
  std::atomic<std::uint64_t> requests_sent_{0};
  std::atomic<std::uint64_t> connections_opened_{0};
};

}  // namespace stack
