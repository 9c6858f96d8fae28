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
    std::shared_ptr<journal::Journal> journal) {
  auto conn = transfer::TransferConnection::create(device_id, owner_id, endpoint, kReportTimeout);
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

void ProxHolder::send(const journal::Report& report, std::stop_token stop,
                      std::stop_token cancel_call) const {
  auto info = journal::decode_report(report.payload);
  if (!info) {
    // Cannot happen for a report this node wrote; it stays in the outbox for a later version.
    PIN_LOG_ERROR(kProxHandleTarget, "report {} cannot be read: {}", report.id, info.error());
    return;
  }
  const transfer::CallObserver count =
      [&cancel_call](const common::Result<void, transfer::Error>& r) {
        // A call cut short by a stop says nothing about the service.
        if (!cancel_call.stop_requested()) metrics::node().report_sent(outcome_of(r));
      };
  auto sent = connection_->put_cyfs_info_with_retry(*info, stop, count, cancel_call);
  if (!sent) {
    // Stopped before it was given up: still pending, it goes first after a restart.
    if (stop.stop_requested()) return;
    PIN_LOG_ERROR(kProxHandleTarget, "update cyfs pin info failed: {}", sent.error().debug());
    return;
  }
  PIN_LOG_INFO(kProxHandleTarget, "update cyfs pin info successful");
  auto marked = journal_->mark_sent(report.id);
  if (!marked && marked.error().code != journal::ErrorCode::closed) {
    // The report stays pending and is sent once more: at least once, never lost.
    PIN_LOG_ERROR(kProxHandleTarget, "cannot record that report {} was sent: {}", report.id,
                  marked.error().message);
  }
}

void ProxHolder::update_pin_info(std::stop_token stop, std::stop_token cancel_call) const {
  // The last report of the current pass over the outbox, and the newest report read so far:
  // ids only grow, so a report committed later has an id above `newest`.
  std::int64_t after = 0;
  std::int64_t newest = 0;
  while (!stop.stop_requested()) {
    auto batch = journal_->reports(after, kBatch);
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
        send(report, stop, cancel_call);
        after = report.id;
        newest = std::max(newest, report.id);
      }
      continue;
    }
    // Nothing after `after`. Reports still pending lie behind it: they were given up in this
    // pass. The next pass starts after a pause that a new report cuts short (the new report
    // goes first: it lies after `after`).
    if (after > 0 && journal_->counts().reports_pending > 0) {
      if (journal_->wait_for_reports(newest, stop, retry_given_up_after_)) continue;
      after = 0;
      continue;
    }
    if (!journal_->wait_for_reports(newest, stop)) return;
  }
}

}  // namespace runtime
