#include "stack-sim/sim.h"

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/config.h"
#include "logger/logger.h"
#include "stack-sim/server.h"

namespace stack_sim {

namespace asio = boost::asio;
using stack::ObjId;
using stack::StackError;
using stack::StackErrorCode;
using stack::StackResult;

namespace {

constexpr const char* kLogTarget = "stack_sim::sim";
// How often idle environments are looked for. How long one may be idle is decided in
// RootState::reap_idle.
constexpr std::chrono::seconds kReapInterval{30};

// Splits "[::1]:1318" into "::1" and "1318". The address must be a literal one; host names are
// refused, as nothing is resolved here.
common::Result<std::pair<std::string, std::uint16_t>, std::string> parse_listen(
    const std::string& text) {
  std::string host;
  std::string port;
  if (text.starts_with("[")) {
    const auto close = text.find("]:");
    if (close == std::string::npos) return common::unexpected("--listen: expected [ADDR]:PORT");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon, so that colons inside an unbracketed address stay with the host.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return common::unexpected("--listen: expected ADDR:PORT");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) return common::unexpected("--listen: \"" + host + "\" is not an IP address");
  unsigned n = 0;
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), n);
  // Comparing end refuses trailing text such as "80x", and the range check must come before the
  // narrowing cast. Port 0 passes and asks for a free port.
  if (port.empty() || err != std::errc() || end != port.data() + port.size() || n > 65535) {
    return common::unexpected("--listen: \"" + port + "\" is not a port number");
  }
  return std::make_pair(host, static_cast<std::uint16_t>(n));
}

// Written beside and renamed into place, so a reader never sees half a number.
StackResult<void> write_port_file(const std::filesystem::path& file, std::uint16_t port) {
  const auto tmp = std::filesystem::path(file.string() + ".tmp");
  {
    // The block closes the stream, and so writes out its buffer, before the rename.
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
    if (!out) {
      return common::unexpected(
          StackError(StackErrorCode::IoError, "cannot write " + tmp.string()));
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    return common::unexpected(
        StackError(StackErrorCode::IoError, "cannot write " + file.string() + ": " + ec.message()));
  }
  return {};
}

}  // namespace

// Describes the flags that parse_args accepts, so the two must be changed together.
std::string usage() {
  return R"(usage: stack-sim [options]

A stand-in for the local object stack: serves its HTTP request protocol with state kept in
SQLite under the data folder. Everything survives a restart.

options:
  --listen ADDR:PORT   address to serve on (default 127.0.0.1:1318; port 0 picks a free one;
                       IPv6 as [::1]:1318). Only loopback unless you name another address.
  --data DIR           folder of the database (default ./stack-sim-data; created if missing)
  --desc-dir DIR       also write the sim's device as DIR/device.desc and DIR/device.sec
  --owner PEOPLE_ID    owner (base58 people id) of the device made at the first start
                       (default: the node's default people id); later starts keep the device
  --port-file FILE     write the bound port to FILE once listening
  --publish-root DIR   publish only paths inside DIR (default: any path this process can read)
  --threads N          network threads (default: one per hardware thread, at least 2)
  -h, --help           show this text

Once listening it prints "listening on ADDR:PORT" on standard output.
)";
}

// Takes "--flag value" and "--flag=value"; a repeated flag overrides the earlier one. help must
// not be null. A help flag ends parsing at once, so later arguments are not checked. args must not
// include the program name.
common::Result<Options, std::string> parse_args(std::span<const std::string> args, bool* help) {
  Options o;
  *help = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> value;
    // Only the first '=' separates, so "--data=a=b" gives the folder "a=b".
    if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    if (flag == "-h" || flag == "--help") {
      *help = true;
      return o;
    }
    const bool known = flag == "--listen" || flag == "--data" || flag == "--desc-dir" ||
                       flag == "--owner" || flag == "--port-file" || flag == "--publish-root" ||
                       flag == "--threads";
    // Tested before a value is fetched, so an unknown last flag is reported as unknown and not as
    // lacking a value.
    if (!known) return common::unexpected("unknown option \"" + flag + "\"");
    if (!value) {
      if (i + 1 >= args.size()) return common::unexpected(flag + " needs a value");
      // The next argument is taken as it is, even if it looks like a flag.
      value = args[++i];
    }
    if (flag == "--listen") {
      auto listen = parse_listen(*value);
      if (!listen) return common::unexpected(listen.error());
      o.host = listen->first;
      o.port = listen->second;
    } else if (flag == "--data") {
      o.data_dir = *value;
    } else if (flag == "--desc-dir") {
      o.desc_dir = *value;
    } else if (flag == "--owner") {
      auto id = ObjId::from_base58(*value);
      if (!id) return common::unexpected("--owner: \"" + *value + "\" is not a base58 object id");
      o.owner = id.value();
    } else if (flag == "--port-file") {
      o.port_file = *value;
    } else if (flag == "--publish-root") {
      o.publish_root = *value;
    } else {
      // Only --threads is left at this point. 0 is refused because Options uses it to mean the
      // hardware default.
      unsigned n = 0;
      const auto [end, err] = std::from_chars(value->data(), value->data() + value->size(), n);
      if (err != std::errc() || end != value->data() + value->size() || n == 0 || n > 256) {
        return common::unexpected("--threads: expected a number from 1 to 256");
      }
      o.threads = n;
    }
  }
  return o;
}

// Owns everything that runs. Members are destroyed in reverse order, so the server, timer and
// signal set go before the io_context they use, and the service goes before its root state and
// store.
struct Sim::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}
  // Stopping comes first, or the joins would wait for run() calls that do not return. This also
  // cleans up after a failed start, when there are no threads yet.
  ~Impl() {
    stop();
    for (auto& t : threads) t.join();
    // The pool may still hold a publish; it must finish before the io_context goes away.
    file_pool.join();
  }

  // May be called from several threads and more than once. The flag is set under the mutex so that
  // wait() cannot miss the wake-up between its check and its sleep.
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    cv.notify_all();
    ioc.stop();
  }

  // Each run arms the next one, so at most one wait is pending. An error, such as a cancelled
  // timer, ends the chain.
  void schedule_reap() {
    reaper.expires_after(kReapInterval);
    reaper.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      if (const auto n = root_state->reap_idle(); n > 0) {
        PIN_LOG_INFO(kLogTarget, "discarded {} idle op envs", n);
      }
      schedule_reap();
    });
  }

  Options options;
  std::unique_ptr<Store> store;
  std::unique_ptr<RootState> root_state;
  std::unique_ptr<Service> service;
  asio::io_context ioc;
  // Two threads, so at most two of its tasks run at once and further ones queue.
  asio::thread_pool file_pool{2};
  std::unique_ptr<HttpServer> server;
  asio::steady_timer reaper{ioc};
  asio::signal_set signals{ioc};
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
};

Sim::Sim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sim::~Sim() = default;

StackResult<std::unique_ptr<Sim>> Sim::start(const Options& options) {
  auto impl = std::make_unique<Impl>(options);
  ObjId owner;
  if (options.owner) {
    owner = *options.owner;
  } else {
    STACK_TRY_ASSIGN(owner, ObjId::from_base58(common::Config::kDefaultPeopleId));
  }
  STACK_TRY_ASSIGN(impl->store, Store::open(options.data_dir));
  bool owner_mismatch = false;
  // A stored device is kept even if its owner differs; the mismatch is only reported, and printed
  // only if the user named an owner.
  STACK_TRY_ASSIGN(SimDevice device, load_or_create_device(*impl->store, owner, &owner_mismatch));
  if (owner_mismatch && options.owner) {
    std::fprintf(stderr,
                 "stack-sim: keeping the stored device %s of owner %s; --owner %s is used only "
                 "when the data folder is new\n",
                 device.id.to_base58().c_str(), device.owner.to_base58().c_str(),
                 owner.to_base58().c_str());
  }
  // Must come before the device is moved into the service below.
  if (options.desc_dir) STACK_TRY(write_desc_dir(device, *options.desc_dir));
  STACK_TRY_ASSIGN(std::uint64_t sid_base, RootState::next_sid_base(*impl->store));
  impl->root_state = std::make_unique<RootState>(*impl->store, sid_base);
  impl->service = std::make_unique<Service>(*impl->store, *impl->root_state, std::move(device),
                                            options.publish_root);
  STACK_TRY_ASSIGN(impl->server, HttpServer::start(impl->ioc, options.host, options.port,
                                                   *impl->service, impl->file_pool));
  // Only after the server has started, because with port 0 the real number is known only then.
  if (options.port_file) STACK_TRY(write_port_file(*options.port_file, impl->server->port()));

  impl->schedule_reap();
  boost::system::error_code ignored;
  impl->signals.add(SIGINT, ignored);
  impl->signals.add(SIGTERM, ignored);
  // Stays valid because Impl lives on the heap and only its pointer moves into the Sim; ~Impl
  // joins the threads before it goes.
  Impl* raw = impl.get();
  // Runs as an ordinary handler on a network thread and not inside the signal itself, so stop()
  // may lock the mutex.
  impl->signals.async_wait([raw](boost::system::error_code ec, int) {
    if (!ec) raw->stop();
  });
  unsigned n = options.threads;
  // hardware_concurrency may return 0 when the number is unknown; the minimum of 2 covers that.
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) impl->threads.emplace_back([raw] { raw->ioc.run(); });
  return std::unique_ptr<Sim>(new Sim(std::move(impl)));
}

std::uint16_t Sim::port() const {
  return impl_->server->port();
}

// Uses the bound port, not the requested one, and puts an IPv6 host back in brackets: "::1"
// becomes "[::1]:1318".
std::string Sim::address() const {
  const std::string& h = impl_->options.host;
  const std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
  return host + ":" + std::to_string(port());
}

Service& Sim::service() {
  return *impl_->service;
}
Store& Sim::store() {
  return *impl_->store;
}

// Returns at once if the stop came earlier. Network threads may still be finishing when it
// returns.
void Sim::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait(lock, [this] { return impl_->stopped; });
}

// Does not wait for anything; a publish still running is waited for in the destructor.
void Sim::stop() {
  impl_->stop();
}

}  // namespace stack_sim
