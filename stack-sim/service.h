// The request protocol of the stand-in stack, apart from HTTP transport: one request in, one
// reply out. The server (server.h) only moves bytes; everything the protocol means is here, so
// it can be tested without sockets.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stack-sim/control.h"
#include "stack-sim/identity.h"
#include "stack-sim/root_state.h"
#include "stack-sim/store.h"

namespace stack_sim {

struct Request {
  std::string method;  // "GET", "PUT", ...
  std::string target;  // path, optionally followed by "?query" (ignored)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct Reply {
  unsigned status = 200;
  std::string content_type;  // empty: no body type
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool drop = false;  // close the connection without answering
  std::chrono::milliseconds delay{0};
};

// The HTTP status that carries an error code, and the JSON error reply.
unsigned status_for(stack::StackErrorCode code);
Reply error_reply(const stack::StackError& e);

class Service {
 public:
  Service(Store& store, RootState& root_state, SimDevice device,
          std::optional<std::filesystem::path> publish_root = std::nullopt);

  // Thread-safe. Requests that read local files (see reads_files) may take long.
  Reply handle(const Request& request);
  // True for requests that read the local file system, which the server runs off its network
  // threads.
  static bool reads_files(const Request& request);

  Control& control() { return control_; }
  const SimDevice& device() const { return device_; }

 private:
  stack::StackResult<Reply> dispatch(const Request& r, std::string_view path);
  stack::StackResult<Reply> non(const Request& r);
  stack::StackResult<Reply> util(const Request& r, std::string_view what);
  stack::StackResult<Reply> publish(const Request& r);
  stack::StackResult<Reply> create_env(const Request& r);
  stack::StackResult<Reply> op_env(const Request& r, std::string_view what);
  stack::StackResult<Reply> sim(const Request& r, std::string_view what);
  // POST /sim/remove: takes a record or an object away as another client of the stack would.
  stack::StackResult<Reply> remove_behind_clients(const Request& r);
  stack::StackResult<bool> owned_here(const stack::ObjId& id);

  Store& store_;
  RootState& root_state_;
  SimDevice device_;
  std::optional<std::filesystem::path> publish_root_;
  Control control_;
};

}  // namespace stack_sim
