// Rechecks of pinned pins: a pin stays pinned only while its record is on the stack. In the
// background, every pinned pin whose last check (or, never checked, its pinning) is older than
// the interval is checked: its record at "/vood/<id>" still names its info object, and that
// object can be read. A whole record sets the pin's checked time; a record or object that is
// gone puts the pin back in the queue ("lost from the stack: ...") to be pinned again, with one
// log line; a check that fails for another reason changes nothing and is tried again later.
//
// Rechecks never compete with pins: none runs while a pin is queued or an attempt runs, at most
// `rate` run per second, and none while the stack is out of reach (the handle is opened again,
// with the workers' pause, before the next check). The handle is opened only once a pin is due,
// and its failed opens print nothing: the operator lines of a stack out of reach stay the pin
// workers'.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/backoff_asio.h"
#include "journal/journal.h"
#include "ood_storage/ood_cli.h"
#include "runtime/ood_slack.h"
#include "runtime/worker_group.h"
#include "stack/client.h"

namespace runtime {

// The records being removed by a DELETE /pin right now, by object id text. A check that finds
// such a record gone must not pin it again: the delete marks its pins removed once the record is
// gone. Thread-safe.
class Removals {
 public:
  void begin(const std::string& file_id);
  void end(const std::string& file_id);
  bool under_way(const std::string& file_id) const;

 private:
  mutable std::mutex mutex_;
  std::multiset<std::string> files_;
};

// The check of one record on the stack (App::check_record on the rechecker's handle).
using RecordChecker = std::function<stack::Task<ood_storage::RecordCheck>(stack::ObjId)>;

struct RecheckOptions {
  std::chrono::seconds interval{24 * 3600};  // 0: no rechecks
  std::uint32_t rate = 10;                   // checks per second at most
  // The longest pause between two looks for due pins (shorter when the interval is).
  std::chrono::milliseconds max_poll{60'000};
};

struct RecheckDeps {
  // Opens a handle until an open succeeds, awaiting `pause` between failed ones; nothing when a
  // pause returned false (a stop).
  std::function<boost::asio::awaitable<std::optional<RecordChecker>>(
      const common::AsyncSleep& pause)>
      connect;
  // The wall clock that says which pins are due; empty: the system clock.
  std::function<journal::Time()> clock;
  // The pauses (between looks, between checks); empty: a timer. Either way a stop of `group`
  // ends them.
  common::AsyncSleep sleep;
};

// The rechecker's way to the stack: handles at `options`' endpoint, opened by connect_cyfs.
RecheckDeps stack_recheck_deps(std::shared_ptr<const common::Config> config,
                               StackConnectOptions options);

// Runs the rechecks until `group` is asked to stop. Runs on the group's executor, beside the
// pin workers (whose running attempts it reads from the group).
boost::asio::awaitable<void> run_rechecks(std::shared_ptr<journal::Journal> journal,
                                          std::shared_ptr<WorkerGroup> group,
                                          std::shared_ptr<const Removals> removals,
                                          RecheckOptions options, RecheckDeps deps);

}  // namespace runtime
