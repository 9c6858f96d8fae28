// Test support: a stack-sim process on a free port with its own data folder, its fault
// controls, and a way to wait for a coroutine from a test body. Used by the tests of the store
// connections, the meta store, the application and the stack connection.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "common/config.h"
#include "stack/client.h"
#include "stack/standard_objects.h"
#include "test_support/child_process.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

#ifndef STACK_SIM_BINARY
#error "STACK_SIM_BINARY must name the stack-sim executable"
#endif

namespace ood_lib::sim_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::TempDir;

using test_support::write_file;

// One stack-sim process with its data and its device files in a temporary folder; killed when
// the object goes.
class SimProcess {
 public:
  SimProcess() {
    const fs::path port_file = dir_.path() / "port";
    // The sim must not outlive a test that crashes, nor write into the test's output.
    test_support::Launch launch;
    launch.out = "/dev/null";
    launch.dies_with_test = true;
    process_.start(
        STACK_SIM_BINARY,
        {"--listen", "127.0.0.1:0", "--data", (dir_.path() / "data").string(), "--desc-dir",
         desc_dir().string(), "--port-file", port_file.string(), "--threads", "2"},
        launch);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(port_file);
      unsigned port = 0;
      if (in >> port && port != 0) {
        port_ = static_cast<std::uint16_t>(port);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    stop();
    throw std::runtime_error("stack-sim did not report its port");
  }
  ~SimProcess() { stop(); }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Client options for this process, with a short pause in the online wait.
  stack::StackClient::Options options() const {
    stack::StackClient::Options o;
    o.endpoint = endpoint();
    o.not_online_pause = 100ms;
    return o;
  }

  // A client of this process under the node's application id (derived from the default people
  // id), as the node opens one.
  std::shared_ptr<stack::StackClient> open_client(boost::asio::any_io_executor executor) const {
    auto people = stack::ObjId::from_base58(common::Config::kDefaultPeopleId).value();
    auto app_id = stack::derive_app_id(people, "nimbra-upload").value();
    return stack::StackClient::open(std::move(executor), app_id, options()).value();
  }

  // Kills the process: the stack is down from then on.
  void stop() { process_.kill(); }

  // The sim's own folder: its data and device files are below it; a test may add files there.
  const fs::path& dir() const { return dir_.path(); }
  // Where the sim wrote its device's description and secret (device.desc, device.sec).
  fs::path desc_dir() const { return dir_.path() / "desc"; }

  // Posts a body to the fault controls; returns the HTTP status (200 when accepted).
  int control(const std::string& json) const {
    const std::string reply = call(
        "POST /sim/control HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(json.size()) + "\r\n\r\n" + json);
    return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0;
  }

  // The body of GET /sim/stats (the sim's counters, a JSON object).
  std::string stats() const {
    const std::string reply =
        call("GET /sim/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
  }

 private:
  // Sends one request on a connection of its own and reads until the sim closes it.
  std::string call(const std::string& request) const {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(socket, asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
  }

  TempDir dir_;
  test_support::ChildProcess process_;
  std::uint16_t port_ = 0;
};

// Starts `task` on `pool`; the future holds its value once it ends.
template <class T>
std::future<std::optional<T>> start(boost::asio::thread_pool& pool,
                                    boost::asio::awaitable<T> task) {
  // co_spawn needs a default-constructible value.
  return boost::asio::co_spawn(
      pool,
      [task = std::move(task)]() mutable -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(task);
      },
      boost::asio::use_future);
}

// Runs `task` on `pool` and waits for its value; an escaping exception is rethrown here.
template <class T>
T wait_for(boost::asio::thread_pool& pool, boost::asio::awaitable<T> task,
           std::chrono::seconds limit = 120s) {
  auto future = start(pool, std::move(task));
  if (future.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error("a coroutine did not finish in time");
  return std::move(*future.get());
}

// A configuration for tests: `mount_point`, the default people id, a short online wait.
inline std::shared_ptr<const common::Config> test_config(const fs::path& mount_point,
                                                         std::int8_t timeout = 5) {
  auto config = std::make_shared<common::Config>();
  config->mount_point = mount_point.string();
  config->timeout = timeout;
  return config;
}

}  // namespace ood_lib::sim_test
