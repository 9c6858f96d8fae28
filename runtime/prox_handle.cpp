#include "runtime/prox_handle.h"

#include <algorithm>

#include "journal/report_codec.h"
#include "logger/logger.h"
#include "metrics/node_metrics.h"
#include "runtime/log_text.h"

namespace runtime {

namespace {

namespace transfer = prox_client::transfer;

// Reports read from the outbox at a time.
constexpr std::size_t kBatch = 64;
// Pause before the outbox is read again after a read failed.
constexpr std::chrono::milliseconds kReadRetryPause{5'000};

metrics::ReportOutcome outcome_of(const common::Result<void, transfer::Error>& sent) {
  if (sent) return metrics::ReportOutcome::Accepted;
  if (const auto* rpc = sent.error().get<transfer::Rpc>()) {
    // The service answered the call with an error status of its own; the other codes mean the
    // call did not get through.
    switch (rpc->code) {
      case transfer::Code::Unavailable:
      case transfer::Code::DeadlineExceeded:
      case transfer::Code::Cancelled:
        return metrics::ReportOutcome::Unavailable;
      default:
        return metrics::ReportOutcome::Rejected;
    }
  }
  if (sent.error().is<transfer::SendFailed>()) return metrics::ReportOutcome::Rejected;
  return metrics::ReportOutcome::Unavailable;
}

}  // namespace

common::Result<std::shared_ptr<ProxHolder>, transfer::Error> ProxHolder::create(
    std::string_view device_id, std::string_view owner_id, std::string_view endpoint,
    std::shared_ptr<journal::Journal> journal, const transfer::ChannelSecurity& security) {
  auto conn =
      transfer::TransferConnection::create(device_id, owner_id, endpoint, kReportTimeout, security);
  if (!conn) return common::unexpected(std::move(conn).error());
  return std::make_shared<ProxHolder>(
      std::move(journal), std::make_shared<transfer::TransferConnection>(std::move(conn).value()));
}

ProxHolder::ProxHolder(std::shared_ptr<journal::Journal> journal,
                       std::shared_ptr<transfer::TransferConnection> connection,
                       std::chrono::milliseconds retry_given_up_after)
    : journal_(std::move(journal)),
      connection_(std::move(connection)),
      retry_given_up_after_(retry_given_up_after) {}

void ProxHolder::note_call(const common::Result<void, transfer::Error>& outcome) const {
  if (!connection_->tls()) return;
  if (outcome_of(outcome) != metrics::ReportOutcome::Unavailable) {
    if (!logged_failures_.empty())
      PIN_LOG_INFO(kProxHandleTarget, "reports reach the reporting service at {} over TLS again",
                   connection_->target());
    logged_failures_.clear();
    return;
  }
  std::string reason = outcome.error().debug();
  if (std::find(logged_failures_.begin(), logged_failures_.end(), reason) != logged_failures_.end())
    return;
  // After a failed handshake gRPC reports the next attempts to that service as "tcp handshaker
  // shutdown", which says nothing the first reason did not.
  if (!logged_failures_.empty() && reason.find("tcp handshaker shutdown") != std::string::npos)
    return;
  PIN_LOG_ERROR(kProxHandleTarget,
                "a report did not get through to the reporting service at {} over TLS: {}; it "
                "stays in the outbox and is sent again (this reason is logged once)",
                connection_->target(), reason);
  // A bound, whatever the service comes up with: beyond it the oldest reason may be logged again.
  constexpr std::size_t kKept = 16;
  if (logged_failures_.size() == kKept) logged_failures_.erase(logged_failures_.begin());
  logged_failures_.push_back(std::move(reason));
}

ProxHolder::Sent ProxHolder::send(const journal::Report& report, std::stop_token stop,
                                  std::stop_token cancel_call) const {
  auto info = journal::decode_report(report.payload);
  if (!info) {
    // Cannot happen for a report this node wrote; it stays in the outbox for a later version.
    PIN_LOG_ERROR(kProxHandleTarget, "report {} cannot be read: {}", report.id, info.error());
    return Sent::unreadable;
  }
  const transfer::CallObserver count =
      [this, &cancel_call](const common::Result<void, transfer::Error>& r) {
        // A call cut short by a stop says nothing about the service.
        if (cancel_call.stop_requested()) return;
        metrics::node().report_sent(outcome_of(r));
        note_call(r);
      };
  auto sent = connection_->put_cyfs_info_with_retry(*info, stop, count, cancel_call);
  if (!sent) {
    // Stopped before it was given up: still pending, it goes first after a restart.
    if (stop.stop_requested()) return Sent::stopped;
    PIN_LOG_ERROR(kProxHandleTarget, "update cyfs pin info failed: {}", sent.error().debug());
    if (outcome_of(sent) != metrics::ReportOutcome::Rejected) return Sent::given_up;
    // The service answered, and kept refusing it to the end: sending it again would only be
    // refused again, every time.
    PIN_LOG_WARN(kProxHandleTarget,
                 "the reporting service refused the report of pin {} ({}) to the end; it is not "
                 "sent again: {}",
                 info->id, report.request_id.to_string(), sent.error().debug());
    metrics::node().report_rejected();
    auto marked = journal_->async_mark_rejected(report.id, journal::blocking);
    if (!marked && marked.error().code != journal::ErrorCode::closed) {
      PIN_LOG_ERROR(kProxHandleTarget, "cannot record that report {} was refused: {}", report.id,
                    marked.error().message);
      return Sent::given_up;
    }
    return Sent::rejected;
  }
  PIN_LOG_INFO(kProxHandleTarget, "update cyfs pin info successful");
  auto marked = journal_->async_mark_sent(report.id, journal::blocking);
  if (!marked && marked.error().code != journal::ErrorCode::closed) {
    // The report stays pending and is sent once more: at least once, never lost.
    PIN_LOG_ERROR(kProxHandleTarget, "cannot record that report {} was sent: {}", report.id,
                  marked.error().message);
  }
  return Sent::accepted;
}

void ProxHolder::update_pin_info(std::stop_token stop, std::stop_token cancel_call) const {
  using Clock = std::chrono::steady_clock;
  // `after`: the newest report taken up so far; ids only grow, so a report committed later lies
  // after it. Reports given up (the service could not be reached) stay pending behind it, and
  // get their turn again, oldest first, once retry_given_up_after has passed since they last
  // had one: whatever the traffic, so that new reports cannot starve them.
  std::int64_t after = 0;
  bool behind = false;  // some report at or before `after` is still pending
  Clock::time_point next_turn = Clock::time_point::max();
  const auto gave_up = [&] {
    if (!behind) next_turn = Clock::now() + retry_given_up_after_;
    behind = true;
  };
  const auto turn_due = [&] { return behind && Clock::now() >= next_turn; };

  // Sends the given-up reports once more, oldest first. False when stopped.
  const auto retry_given_up = [&]() -> bool {
    const std::int64_t bound = after;
    std::int64_t cursor = 0;
    behind = false;
    for (;;) {
      auto batch = journal_->async_reports(cursor, kBatch, journal::blocking);
      if (!batch) {
        if (batch.error().code == journal::ErrorCode::closed) return false;
        PIN_LOG_ERROR(kProxHandleTarget, "cannot read the reports to send: {}",
                      batch.error().message);
        behind = true;  // tried again at the next turn
        break;
      }
      bool end = batch->size() < kBatch;
      for (const journal::Report& report : *batch) {
        if (report.id > bound) {
          end = true;
          break;
        }
        if (stop.stop_requested()) return false;
        const Sent sent = send(report, stop, cancel_call);
        if (sent == Sent::stopped) return false;
        if (sent == Sent::given_up || sent == Sent::unreadable) behind = true;
        cursor = report.id;
      }
      if (end) break;
    }
    next_turn = behind ? Clock::now() + retry_given_up_after_ : Clock::time_point::max();
    return true;
  };

  while (!stop.stop_requested()) {
    if (turn_due()) {
      if (!retry_given_up()) return;
      continue;
    }
    auto batch = journal_->async_reports(after, kBatch, journal::blocking);
    if (!batch) {
      if (batch.error().code == journal::ErrorCode::closed) return;
      PIN_LOG_ERROR(kProxHandleTarget, "cannot read the reports to send: {}",
                    batch.error().message);
      // A pause that a stop cuts short (no report id is above the largest one).
      journal_->wait_for_reports(INT64_MAX, stop, kReadRetryPause);
      continue;
    }
    if (!batch->empty()) {
      for (const journal::Report& report : *batch) {
        if (stop.stop_requested()) return;
        const Sent sent = send(report, stop, cancel_call);
        if (sent == Sent::stopped) return;
        after = report.id;
        if (sent == Sent::given_up || sent == Sent::unreadable) gave_up();
        // The given-up reports' turn comes between two new ones.
        if (turn_due()) break;
      }
      continue;
    }
    // Nothing new. Wait for a new report, or until the given-up reports' turn.
    if (behind) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_turn - Clock::now());
      journal_->wait_for_reports(after, stop, std::max(left, std::chrono::milliseconds(0)));
      continue;
    }
    if (!journal_->wait_for_reports(after, stop)) return;
  }
}

}  // namespace runtime
