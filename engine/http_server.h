// The HTTP/1.1 server: listeners, connections, request parsing, per-request logging and the
// protection against bad clients. What a request means is left to a RequestHandler.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "engine/listener_addr.h"
#include "engine/response_head.h"
#include "engine/router.h"
#include "engine/serve_error.h"

namespace engine {

// One parsed request, as much of it as the handlers read. The views live until the handler's
// reply has been awaited.
struct Request {
  Method method = Method::Other;
  std::string_view method_text;
  std::string_view path;              // still percent-encoded
  std::string_view query;             // without the "?"; empty when absent
  std::string_view authorization;     // the Authorization field's value; empty when absent
  unsigned authorization_fields = 0;  // how many Authorization fields came
};

// A handler's answer. An empty content type sends no Content-Type header.
struct Reply {
  unsigned status = 200;
  std::string_view content_type;  // always a literal
  std::string body;
  std::vector<HeaderField> fields = {};  // further header fields
  // Handed back to RequestHandler::answered as it is (the node puts its route there); -1 for
  // the replies the server builds itself (a request it could not read).
  int tag = -1;
  // The handler logged this outcome itself (a refusal, throttled: engine/refusal_log.h), so the
  // server writes no response line for it.
  bool logged = false;
  // Who sent the request, for the response line ("token=<caller>"); empty: not named (a node
  // without access control).
  std::string caller = {};
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual boost::asio::awaitable<Reply> handle(const Request& request) = 0;
  // Called on the serving thread for every reply once it was written (or its write failed),
  // with the reply's tag and status and the time from the request's arrival: where requests
  // are counted. Runs for every request, so it must be cheap and take no lock.
  virtual void answered(int tag, unsigned status,
                        std::chrono::steady_clock::duration took) noexcept {
    (void)tag;
    (void)status;
    (void)took;
  }
};

// Limits that keep one client from starving the others or the process.
struct ServerLimits {
  std::uint32_t header_limit = 16 * 1024;  // request line and fields
  std::uint64_t body_limit = 1024 * 1024;
  // One deadline covers the idle wait before a request and the reading of that whole request,
  // so a client trickling bytes cannot hold a connection for longer.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // Connections open at once, at most. The server also stays below what the descriptor limit
  // allows (connection_cap in engine/descriptor_limit.h). When full it closes the connection
  // that has waited longest for its next request to make room; only when every connection has
  // a request in hand is a new one closed at once.
  std::size_t max_connections = 10000;
  unsigned threads = 0;  // serving threads; 0: one per hardware thread, at least 2
};

using ListenEndpoint = std::variant<boost::asio::ip::tcp::endpoint, UnixPath>;

// "http://127.0.0.1:9091", "http://[::1]:80", "http+unix:///run/node.sock".
std::string describe(const ListenEndpoint& endpoint);

class HttpServer {
 public:
  // `executor` runs the accept loops; connections are served by the server's own threads.
  explicit HttpServer(boost::asio::any_io_executor executor, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; the error carries the operating system's error number. `socket_mode`:
  // the permissions of a Unix socket, set before it listens (so no client connects under
  // others); absent: what the umask gives.
  common::Result<void, IoError> listen(const ListenEndpoint& endpoint,
                                       std::optional<std::uint32_t> socket_mode = std::nullopt);
  // The port actually bound by the listener at `index` (after binding port 0), 0 for Unix.
  std::uint16_t local_port(std::size_t index) const;
  std::size_t listener_count() const;
  // describe() of every bound listener, in binding order.
  std::vector<std::string> descriptions() const;

  // Serves every listener until one of them fails (returned) or stop() is called (success).
  boost::asio::awaitable<common::Result<void, IoError>> serve(
      std::shared_ptr<RequestHandler> handler);
  // Closes the listeners; connections end with their serving threads when the server is
  // destroyed. Thread-safe.
  void stop();

  // A graceful stop: closes the listeners (new connections are refused), closes at once every
  // connection that waits for its next request, and lets the requests in hand be handled and
  // answered (with "connection: close", then the connection closes). Completes when no
  // connection is left, or at `deadline`, when the rest are closed; gives how many were left
  // then (0: all finished). serve() returns once the listeners are closed. Call once.
  boost::asio::awaitable<std::size_t> drain(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine
