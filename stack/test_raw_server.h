// Test helper: a raw HTTP/1.1 server on an ephemeral port that records every request and
// answers each with what a handler decides (canned bytes, a close, or silence), for tests of the
// stack client and of code built on it without a real stack.
#pragma once

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace stack::test_util {

// One HTTP/1.1 request as the server saw it.
struct SeenRequest {
  std::string head;  // request line and headers, up to the blank line
  std::string body;
  int conn = 0;   // which connection (0, 1, ...)
  int index = 0;  // position on that connection
};

// What the server does with a request.
struct Action {
  std::string reply;                   // raw bytes written back
  bool close_after = false;            // close the connection after writing
  bool hang = false;                   // never answer
  std::chrono::milliseconds delay{0};  // wait this long before answering

  static Action answer(std::string reply) { return Action{std::move(reply), false, false}; }
  static Action answer_after(std::string reply, std::chrono::milliseconds delay) {
    return Action{std::move(reply), false, false, delay};
  }
  static Action answer_and_close(std::string reply) {
    return Action{std::move(reply), true, false};
  }
  static Action silence() { return Action{"", false, true}; }
};

inline std::string http_reply(unsigned status, std::string body, std::string extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" +
         body;
}

// A raw HTTP/1.1 server on an ephemeral port, run by a thread of its own.
class RawServer {
  using tcp = boost::asio::ip::tcp;
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

 public:
  using Handler = std::function<Action(const SeenRequest&)>;

  explicit RawServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(ioc_, tcp::endpoint(tcp::v4(), 0)) {
    boost::asio::co_spawn(ioc_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~RawServer() {
    ioc_.stop();
    thread_.join();
  }

  std::string endpoint() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int connections() const { return connections_.load(); }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      boost::asio::co_spawn(ioc_, session(std::move(sock), connections_++), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> session(tcp::socket sock, int conn) {
    std::string buf;
    for (int index = 0;; ++index) {
      auto [ec, n] = co_await boost::asio::async_read_until(sock, boost::asio::dynamic_buffer(buf),
                                                            "\r\n\r\n", kTuple);
      if (ec) co_return;
      SeenRequest req{buf.substr(0, n), "", conn, index};
      buf.erase(0, n);
      std::size_t len = content_length(req.head);
      if (buf.size() < len) {
        auto [ec2, m] = co_await boost::asio::async_read(
            sock, boost::asio::dynamic_buffer(buf), boost::asio::transfer_exactly(len - buf.size()),
            kTuple);
        if (ec2) co_return;
      }
      req.body = buf.substr(0, len);
      buf.erase(0, len);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      Action a = handler_(req);
      if (a.hang) {
        // Keep the socket open until the client gives up.
        std::string sink;
        co_await boost::asio::async_read(sock, boost::asio::dynamic_buffer(sink), kTuple);
        co_return;
      }
      if (a.delay.count() > 0) {
        boost::asio::steady_timer pause(ioc_, a.delay);
        co_await pause.async_wait(kTuple);
      }
      co_await boost::asio::async_write(sock, boost::asio::buffer(a.reply), kTuple);
      if (a.close_after) co_return;
    }
  }

  static std::size_t content_length(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto pos = lower.find("\r\ncontent-length:");
    if (pos == std::string::npos) return 0;
    return std::stoul(lower.substr(pos + 17));
  }

  Handler handler_;
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::atomic<int> connections_{0};
};

}  // namespace stack::test_util
