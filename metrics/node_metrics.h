// The node's own series, declared in one place: names, help texts, labels and buckets. Every
// label set is registered up front, so each recording call below is an array index and one or
// two atomic adds.
//
//   pin_node_pins{state}                                   gauge, read at scrape time
//   pin_node_pin_runs_total{outcome}                       counter
//   pin_node_pin_duration_seconds                          histogram, acceptance to pinned
//   pin_node_rechecks_total{outcome}                       counter
//   pin_node_stack_requests_total{operation,outcome}       counter
//   pin_node_stack_request_duration_seconds{operation}     histogram
//   pin_node_stack_reachable                               gauge 0/1
//   pin_node_stack_open_environments                       gauge
//   pin_node_report_sends_total{outcome}                   counter
//   pin_node_reports_pending                               gauge, read at scrape time
//   pin_node_reports_rejected_total                        counter
//   pin_node_journal_durable                               gauge 0/1
//   pin_node_http_requests_total{route,status_class}       counter
//   pin_node_http_request_duration_seconds{route}          histogram
//   pin_node_http_auth_failures_total{reason}              counter, with access control only
//   pin_node_build_info{version}                           gauge, always 1
// and the standard process_* series (metrics/process_metrics.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "metrics/registry.h"

namespace metrics {

enum class PinState { Queued, Pinning, Pinned, Failed, Removed };
// How one run of a pin ended: pinned; failed and queued again; failed for good.
enum class PinRunOutcome { Pinned, Requeued, Failed };
// A recheck of a pinned pin against the stack: its record is whole; the record or its info
// object is gone (the pin is queued again); the check itself failed (nothing changed).
enum class RecheckOutcome { Ok, Lost, Error };
// The object-stack requests, one per kind of request the stack client sends.
enum class StackOperation {
  GetDevice,
  GetObject,
  PutObject,
  DeleteObject,
  ResolveOod,
  NocStat,
  PublishFile,
  CreateOpEnv,
  GetByPath,
  SetWithPath,
  RemoveWithPath,
  Commit,
  Abort,
  Load,
  List,
};
// ok; the stack answered with an error; no answer in time; the stack could not be reached.
enum class StackOutcome { Ok, Error, Timeout, Unreachable };
// The service accepted the report; it answered with an error status; it could not be reached
// or did not answer in time.
enum class ReportOutcome { Accepted, Rejected, Unavailable };
// Why a request was refused by access control: no token, a token not known, a token whose
// scopes or paths do not cover the request.
enum class AuthFailure { Missing, Unknown, Forbidden };
// The route a request matched; Unmatched for a path no route knows.
enum class HttpRoute { Ping, Pin, Unpin, PinList, PinStatus, Metrics, Unmatched };

// The label value of each enumerator ("queued", "get_device", "/pin/{object}", ...).
std::string_view label(PinState v);
std::string_view label(PinRunOutcome v);
std::string_view label(RecheckOutcome v);
std::string_view label(StackOperation v);
std::string_view label(StackOutcome v);
std::string_view label(ReportOutcome v);
std::string_view label(HttpRoute v);
std::string_view label(AuthFailure v);

// The status class label of an HTTP status: "1xx" to "5xx" (anything else counts as "5xx").
std::string_view status_class(unsigned status);

// Seconds from `start` until now, for the duration histograms.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct PinCounts {
  std::int64_t queued = 0;
  std::int64_t pinning = 0;
  std::int64_t pinned = 0;
  std::int64_t failed = 0;
  std::int64_t removed = 0;
};

class NodeMetrics {
 public:
  // `version` goes into pin_node_build_info.
  explicit NodeMetrics(std::string_view version);
  NodeMetrics(const NodeMetrics&) = delete;
  NodeMetrics& operator=(const NodeMetrics&) = delete;

  void pin_run_finished(PinRunOutcome outcome) noexcept {
    pin_runs_[static_cast<std::size_t>(outcome)]->inc();
  }
  void recheck(RecheckOutcome outcome) noexcept {
    rechecks_[static_cast<std::size_t>(outcome)]->inc();
  }
  // A pin reached pinned, `seconds` after the node accepted it.
  void pin_pinned(double seconds) noexcept { pin_duration_->observe(seconds); }

  void stack_request(StackOperation op, StackOutcome outcome, double seconds) noexcept {
    const auto i = static_cast<std::size_t>(op);
    stack_requests_[i][static_cast<std::size_t>(outcome)]->inc();
    stack_duration_[i]->observe(seconds);
  }
  void set_stack_reachable(bool reachable) noexcept { stack_reachable_->set(reachable ? 1 : 0); }
  void stack_environment_opened() noexcept { stack_environments_->inc(); }
  // Committed or aborted.
  void stack_environment_closed() noexcept { stack_environments_->dec(); }

  void report_sent(ReportOutcome outcome) noexcept {
    report_sends_[static_cast<std::size_t>(outcome)]->inc();
  }
  // A report the service kept refusing was given up for good.
  void report_rejected() noexcept { reports_rejected_->inc(); }
  // Whether the pin journal lives on disk (1) or only in memory (0).
  void set_journal_durable(bool durable) noexcept { journal_durable_->set(durable ? 1 : 0); }

  void http_request(HttpRoute route, unsigned status, double seconds) noexcept {
    const auto r = static_cast<std::size_t>(route);
    http_requests_[r][class_index(status)]->inc();
    http_duration_[r]->observe(seconds);
  }

  // Registers pin_node_http_auth_failures_total: only a node with access control has it, so
  // that the scrape of one without stays as it was. Call once, at start-up.
  void enable_auth_failures();
  // A request refused by access control (counted once enable_auth_failures was called).
  void auth_failure(AuthFailure reason) noexcept {
    if (Counter* c = auth_failures_[static_cast<std::size_t>(reason)]) c->inc();
  }

  // Where the gauges whose value lives elsewhere are read, at every scrape (keep them cheap:
  // they run on the thread serving the scrape). Unset, they read 0.
  void set_pin_counts_source(std::function<PinCounts()> source);
  void set_reports_pending_source(std::function<std::int64_t()> source);

  // The exposition text of every series (Content-Type: kContentType).
  std::string scrape() const { return registry_.scrape(); }
  Registry& registry() { return registry_; }

  static constexpr std::size_t kStackOperations = 15;
  static constexpr std::size_t kRoutes = 7;

 private:
  static std::size_t class_index(unsigned status) noexcept {
    return status >= 100 && status < 600 ? status / 100 - 1 : 4;
  }

  Registry registry_;
  GaugeFamily* pin_family_ = nullptr;
  GaugeFamily* pending_family_ = nullptr;
  std::array<Gauge*, 5> pins_{};
  std::array<Counter*, 3> pin_runs_{};
  std::array<Counter*, 3> rechecks_{};
  Histogram* pin_duration_ = nullptr;
  std::array<std::array<Counter*, 4>, kStackOperations> stack_requests_{};
  std::array<Histogram*, kStackOperations> stack_duration_{};
  Gauge* stack_reachable_ = nullptr;
  Gauge* stack_environments_ = nullptr;
  std::array<Counter*, 3> report_sends_{};
  Gauge* reports_pending_ = nullptr;
  Counter* reports_rejected_ = nullptr;
  Gauge* journal_durable_ = nullptr;
  std::array<std::array<Counter*, 5>, kRoutes> http_requests_{};
  std::array<Histogram*, kRoutes> http_duration_{};
  std::array<Counter*, 3> auth_failures_{};
};

// The node's process-wide series (with this build's version).
NodeMetrics& node();

}  // namespace metrics
