// The node as one whole: the one owner of its parts. It builds them in order (access control
// with its tokens file watcher and the reporting channel's TLS material, the device identity,
// the pin journal, the runtime with its pin workers and reporting thread, the signal
// watcher, the HTTP node on the runtime's threads), serves, and stops them in order. main()
// only reads the command line and the configuration, runs a Node and maps its outcome to an
// exit status. The README's "How it runs" is the map of its threads.
//
// A graceful stop, counted from request_stop() (the first SIGTERM or SIGINT): no new
// connections, the requests in hand answered for up to kDrainTime; meanwhile the pin workers
// take no further pin. Once serving ended, finish() stops the runtime by the deadline wait()
// gives (kStopDeadline: its pin attempts one second before), closes the journal and logs what
// was left. A second signal ends the process at once with 128 + its number. With a tokens file,
// SIGHUP reads it again at once (it is also read whenever it changes).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "node/failure.h"
#include "node/settings.h"

namespace node {

class Node {
 public:
  using Clock = std::chrono::steady_clock;

  // Blocks the stop signals in the calling thread and so in every thread started later (only the
  // signal watcher receives them), and sets up the logger: build the Node before any other
  // thread starts.
  explicit Node(Settings settings);
  // Stops serving and joins the runtime's threads (for a Node that is not ended with the
  // process).
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Builds the parts and starts serving on the runtime's threads. Returns once every listener is
  // bound and the service manager was told the node is ready, or with the failure, as text and
  // exit status; nothing is undone then (the caller ends the process).
  common::Result<void, Failure> start();

  // Begins the graceful stop; `cause` names it in the log ("SIGTERM"). Thread-safe and returns
  // at once; one that comes before serving began takes effect once it began. Later calls do
  // nothing.
  void request_stop(std::string cause);

  // Runs the runtime's io_context on the calling thread as well until serving ended, after a
  // stop or a failure. Gives the deadline of the rest of the stop, or the failure that ended
  // serving.
  common::Result<Clock::time_point, Failure> wait();

  // The rest of a graceful stop, once wait() returned: the runtime stops by `deadline`
  // (runtime::ListenerHandle::stop), then the journal is closed and the stop's summary logged.
  // Blocks the calling thread.
  void finish(Clock::time_point deadline);

  // How long the requests in hand are answered after the stop began.
  static constexpr std::chrono::seconds kDrainTime{5};
  // When, after the stop began, the runtime's stop must be over (the closing of the journal takes
  // far less than the rest of the 10 s a service manager gives).
  static constexpr std::chrono::seconds kStopDeadline{9};

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace node
