// The facade between the HTTP handlers and the pin runtime: queue a pin, delete a pinned
// object, report the object stack's status.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/config.h"
#include "common/meta.h"
#include "common/pubkey.h"
#include "common/result.h"
#include "prox_client/channel_security.h"
#include "runtime/error.h"
#include "runtime/ood_slack.h"
#include "runtime/pin_status.h"
#include "runtime/pin_worker.h"

namespace runtime {

class BgThreads;
class WorkerThread;

// What publish did with a pin.
struct Published {
  enum class Outcome {
    queued,       // a new request, committed to the journal
    duplicate,    // the same pin is already queued: that request stands for it
    full,         // max_queued pins are queued or running: refused
    unavailable,  // the journal could not commit: refused
  };
  Outcome outcome = Outcome::queued;
  // For queued and duplicate: the reply to send and the request id's text.
  common::PacketRes res;
  std::string request_id;
  std::string error;  // for unavailable: why
};

struct ListenerOptions {
  // How stack handles are opened: the endpoint (the local stack unless a test or a developer
  // points it elsewhere) and the pause between the pin worker's reconnection attempts.
  StackConnectOptions stack;
  // Run the pin workers and their stack requests on a thread of their own (WorkerThread),
  // started by `create` and ended by stop(); otherwise they run on the executor `create` is
  // awaited on.
  bool worker_thread = false;
  // Start the pin worker and the reporting thread. Off only in tests of the request operations,
  // which then run on an io_context that must be able to run out of work.
  bool background = true;
  // The pin queue and record; absent: a journal in memory, gone with the handle.
  std::shared_ptr<journal::Journal> journal;
  // Pins that run at once ([node] pin_workers).
  unsigned pin_workers = 1;
  // How the channel to the reporting service is secured ([node] report_tls and its files).
  prox_client::transfer::ChannelSecurity report_security;
  // Rechecks of pinned pins ([node] recheck_interval, recheck_rate); off unless an interval is
  // set. They run with the pin workers (`background`) when the stack is in use.
  RecheckOptions recheck{.interval = std::chrono::seconds(0)};
};

class ListenerHandle {
 public:
  using Error = listener_handle::Error;

  // Builds the runtime on the calling coroutine's executor, in this order: the shared
  // configuration, the pin task component on the journal, the reporting holder (fails with
  // InvalidUri when "http://" + prox_endpoint is no usable URI, before anything runs), the pin
  // worker and the "prox" thread (a thread that cannot start fails as Io). Stack work of ping
  // and delete later runs on the same executor.
  static boost::asio::awaitable<common::Result<std::shared_ptr<ListenerHandle>, Error>> create(
      common::Config config, ListenerOptions options = {});

  // Queues a pin in the journal and answers once the journal committed it (or found the same
  // pin still unfinished); the worker runs it later. The texts are copied before the first
  // suspension, so they need to live only until the call is awaited.
  boost::asio::awaitable<Published> publish(std::string_view id, std::string_view bucket,
                                            std::string_view object, common::Pubkey pubkey);

  // Removes the record of one pinned object, named by its object id text. Succeeds with that
  // text when the record is gone, also when there was none or the id does not parse (only
  // logged); the pins of that record are then marked removed in the journal, never checked or
  // pinned again. Fails with ConnectCyfs when no stack handle can be opened, with Unknown(<the
  // stack's message>) when the stack fails the removal, and with Unknown("internal error: ...")
  // when the stack work itself breaks down.
  boost::asio::awaitable<common::Result<std::string, Error>> delete_(std::string file_id);

  // The stack's status; never fails (troubles are reported inside the PongState). The stack
  // gets 2 s to come online, whatever the configured timeout.
  boost::asio::awaitable<common::PongState> ping();

  // The record of the pin of request `id`; nothing when no pin has it (also one pruned). Reads
  // beside the journal's writer, on the journal's reading thread.
  boost::asio::awaitable<StatusRead<std::optional<PinRecord>>> pin_status(RequestId id);
  // The pins that match `filter`, newest first, with the count of all matches.
  boost::asio::awaitable<StatusRead<PinPage>> list_pins(PinFilter filter);

  // The first step of a graceful stop: the pin workers take no further pin, and their pauses end
  // at once (an open of the stack in progress is abandoned). Thread-safe; returns at once.
  void request_stop();

  // The rest of a graceful stop, after request_stop() and once nothing is served any more. The
  // pin workers get until kReportsAfterPins before `deadline` to end the attempts in flight
  // (each is recorded as always); then their thread is stopped, and the pins they still hold go
  // back to the journal's queue at their place, their runs not counted. Then the reporting thread
  // starts no further call and ends once the call in flight returned; one still running at
  // `deadline` is cancelled, and its report stays in the outbox. Blocks the calling thread: call
  // it from no executor thread. With the workers on `create`'s executor (no thread of their own)
  // whatever still runs there is left to that executor's owner.
  void stop(std::chrono::steady_clock::time_point deadline);
  // The reporting thread's call in flight may run this much longer than the pin attempts.
  static constexpr std::chrono::seconds kReportsAfterPins{1};

  const common::Config& config() const { return config_; }
  const std::shared_ptr<PinCyfsTask>& pin_task() const { return pin_task_; }
  journal::Journal& journal() const { return *pin_task_->journal(); }

  ListenerHandle(common::Config config, std::unique_ptr<BgThreads> threads,
                 std::shared_ptr<PinCyfsTask> pin_task, boost::asio::any_io_executor executor,
                 StackConnectOptions stack_options, std::unique_ptr<WorkerThread> worker_thread,
                 std::shared_ptr<Removals> removals);
  // Releases the configuration, then stops and joins the "prox" thread, then drops this share of
  // the pin task component; the workers' own thread, if any, is stopped last.
  ~ListenerHandle();

 private:
  // Fills the progress of a running pin, reading the row again if it lost it meanwhile.
  boost::asio::awaitable<void> settle_progress(PinRecord& record);
  std::unique_ptr<WorkerThread> worker_thread_;
  boost::asio::any_io_executor executor_;
  StackConnectOptions stack_options_;
  std::shared_ptr<Removals> removals_;  // the deletes under way, which the rechecks leave be
  // Declared in reverse order of release.
  std::shared_ptr<PinCyfsTask> pin_task_;
  std::unique_ptr<BgThreads> threads_;
  common::Config config_;
};

}  // namespace runtime
