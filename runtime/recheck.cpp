/*
 * A single coroutine finds pins due for a check, asks the stack about each and writes the verdict
 * to the journal, giving way whenever pins are queued or running. Its cursor and its open checker
 * are locals that carry over from batch to batch. Removals is what it shares with deletes: an id
 * entered there keeps a missing record from being reported as lost. A failed check or journal read
 * leads to another try later; a stop or a closed journal ends the coroutine.
 */
#include "runtime/recheck.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "logger/logger.h"
#include "metrics/node_metrics.h"
#include "runtime/log_text.h"
#include "stack/client_observer.h"

namespace runtime {

namespace asio = boost::asio;
using journal::CheckOutcome;
using journal::PinToCheck;
using metrics::RecheckOutcome;
using stack::StackError;
using stack::StackErrorCode;

void Removals::begin(const std::string& file_id) {
  const std::lock_guard lock(mutex_);
  files_.insert(file_id);
}

void Removals::end(const std::string& file_id) {
  const std::lock_guard lock(mutex_);
  // Erasing by iterator takes out one entry. With two deletes of the same object under way, the
  // first end leaves the id in place for the second; erasing by value would drop both.
  if (auto it = files_.find(file_id); it != files_.end()) files_.erase(it);
}

bool Removals::under_way(const std::string& file_id) const {
  const std::lock_guard lock(mutex_);
  return files_.contains(file_id);
}

namespace {

asio::awaitable<std::optional<RecordChecker>> connect_checker(
    std::shared_ptr<const common::Config> config, StackConnectOptions options,
    common::AsyncSleep pause) {
  auto app = co_await connect_cyfs(std::move(config), std::move(options), std::move(pause));
  if (!app) co_return std::nullopt;
  // The closure owns the app, so the checker can outlive this coroutine, and dropping the checker
  // drops this app with it.
  co_return RecordChecker(
      [app = std::move(*app)](stack::ObjId id) { return app.check_record(id); });
}

}  // namespace

RecheckDeps stack_recheck_deps(std::shared_ptr<const common::Config> config,
                               StackConnectOptions options) {
  // A stack out of reach is the pin workers' to tell the operator.
  options.print = [](std::string_view) {};
  RecheckDeps deps;
  deps.connect = [config, options](const common::AsyncSleep& pause) {
    return connect_checker(config, options, pause);
  };
  return deps;
}

asio::awaitable<void> run_rechecks(std::shared_ptr<journal::Journal> journal,
                                   std::shared_ptr<WorkerGroup> group,
                                   std::shared_ptr<const Removals> removals, RecheckOptions options,
                                   RecheckDeps deps) {
  if (options.interval.count() <= 0) co_return;
  const common::AsyncSleep inner = deps.sleep;
  const common::AsyncSleep sleep = [group, inner](std::chrono::milliseconds wait) {
    return group->sleep(wait, inner);
  };
  const auto now = [&deps] { return deps.clock ? deps.clock() : std::chrono::system_clock::now(); };
  const auto poll = std::min<std::chrono::milliseconds>(options.interval, options.max_poll);
  // Rate 10 gives 100 ms between checks. A rate of 0 counts as 1, which avoids a division by zero,
  // and a rate above 1000 divides down to 0 ms, so no pause.
  const auto spacing = std::chrono::milliseconds(1000) / std::max<std::uint32_t>(options.rate, 1);
  // Pins are the node's first job: no check while one is queued or an attempt runs.
  const auto pins_busy = [&] { return journal->counts().queued > 0 || !group->running().empty(); };
  auto& metrics = metrics::node();
  std::optional<RecordChecker> check;
  // Where the pass over the due pins is: a pin whose check failed comes again in the next pass,
  // not in every batch before the others.
  std::optional<PinToCheck> after;

  while (!group->requested()) {
    if (pins_busy()) {
      if (!co_await sleep(std::min<std::chrono::milliseconds>(poll, std::chrono::seconds(1))))
        co_return;
      continue;
    }
    // The limit is at least 16, so a rate of 1 does not mean a journal read for each single check.
    auto due = co_await journal->async_due_for_check(now() - options.interval, after,
                                                     std::max<std::uint32_t>(options.rate, 16),
                                                     asio::use_awaitable);
    if (!due) {
      if (due.error().code == journal::ErrorCode::closed) co_return;
      PIN_LOG_ERROR(kListenerHandleTarget, "cannot read the pins due for a recheck: {}",
                    due.error().message);
      if (!co_await sleep(poll)) co_return;
      continue;
    }
    if (due->empty()) {
      // The pass is over: the next one starts from the longest unchecked pin.
      after.reset();
      if (!co_await sleep(poll)) co_return;
      continue;
    }
    if (!check) {
      auto connected = co_await group->unless_stopped(deps.connect(sleep));
      if (!connected || !*connected) co_return;  // stopping
      check = std::move(*connected);
    }
    for (const PinToCheck& pin : *due) {
      // Looked at before each pin, since a pin can be queued in mid-batch, for one by the lost
      // branch below. The pins left over are not passed by `after`, so a later batch can bring
      // them again.
      if (group->requested() || pins_busy()) break;
      after = pin;
      const journal::Time started = now();
      auto id = stack::ObjId::from_base58(pin.file_id);
      // Starts as an error, so that a file id that does not decode takes the failed-check path
      // below without a call to the stack.
      stack::StackResult<ood_storage::RecordCheck> found = common::unexpected(
          StackError(StackErrorCode::InvalidData, "not an object id: " + pin.file_id));
      if (id) found = co_await (*check)(*id);
      if (!found) {
        metrics.recheck(RecheckOutcome::Error);
        // No check while the stack is out of reach: it is opened again first.
        if (stack::exchange_outcome(found.error().code()) == stack::ExchangeOutcome::Unreachable)
          check.reset();
      } else if (found->whole) {
        std::string no_error;
        auto recorded = co_await journal->async_record_check(
            pin.request_id, CheckOutcome::ok, std::move(no_error), asio::use_awaitable);
        if (recorded) metrics.recheck(RecheckOutcome::Ok);
      } else if (!removals->under_way(pin.file_id)) {
        // A record removed by a delete right now is not lost: the delete marks its pins.
        std::string error = "lost from the stack: " + found->missing + " is gone";
        auto recorded = co_await journal->async_record_check(pin.request_id, CheckOutcome::lost,
                                                             error, asio::use_awaitable);
        if (recorded && *recorded) {
          metrics.recheck(RecheckOutcome::Lost);
          PIN_LOG_WARN(kListenerHandleTarget, "pin {} of object {} is {}; it is pinned again",
                       pin.request_id.to_string(), pin.file_id, error);
        }
      }
      const auto spent = now() - started;
      // Time spent on the check and the journal write counts towards the spacing: at rate 10, a
      // check of 30 ms is followed by a rest of 70 ms.
      if (spent < spacing) {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(spacing - spent);
        if (rest.count() > 0 && !co_await sleep(rest)) co_return;
      }
      // The checker was dropped: the outer loop reads on after the failed pin and connects anew
      // before its next check.
      if (!check) break;
    }
  }
}

}  // namespace runtime
