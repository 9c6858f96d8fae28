/*
 * Registers the node's metric families in one registry and keeps pointers to their series in
 * arrays indexed by enum value, so a series is reached without a search by label text. The
 * constructor creates the series for every listed label combination up front; the access-control
 * counters are added separately by enable_auth_failures(). The pin counts and the number of
 * pending reports are pulled from callbacks by hooks attached to their families. The label()
 * functions turn enum values into label text, and node() holds the instance shared by the process.
 */
#include "metrics/node_metrics.h"

#include <utility>

#include "metrics/process_metrics.h"
#include "pin_node/version.h"

namespace metrics {
namespace {

// Requests are answered in tens of microseconds; a status probe may wait 2 s for the stack.
const std::vector<double> kHttpBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                          0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                          1,      2.5,     5,      10};
// Local requests take milliseconds; publishing a large tree or waiting for the stack, seconds.
const std::vector<double> kStackBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                           0.25,   0.5,   1,      2.5,   5,    10,    30,   60};
// From milliseconds on an idle node to the hour a pin may spend in retries and in the queue.
const std::vector<double> kPinBuckets = {0.01, 0.05, 0.1, 0.25, 0.5, 1,    2.5,  5,   10,
                                         30,   60,   120, 300,  600, 1800, 3600, 7200};

// The constructor loops over these lists to create the series. A new enumerator has to be added to
// its list as well as to its label() function, or its array slot gets no series.
constexpr PinState kPinStates[] = {PinState::Queued, PinState::Pinning, PinState::Pinned,
                                   PinState::Failed, PinState::Removed};
constexpr RecheckOutcome kRecheckOutcomes[] = {RecheckOutcome::Ok, RecheckOutcome::Lost,
                                               RecheckOutcome::Error};
constexpr PinRunOutcome kRunOutcomes[] = {PinRunOutcome::Pinned, PinRunOutcome::Requeued,
                                          PinRunOutcome::Failed};
constexpr StackOutcome kStackOutcomes[] = {StackOutcome::Ok, StackOutcome::Error,
                                           StackOutcome::Timeout, StackOutcome::Unreachable};
constexpr ReportOutcome kReportOutcomes[] = {ReportOutcome::Accepted, ReportOutcome::Rejected,
                                             ReportOutcome::Unavailable};
constexpr AuthFailure kAuthFailures[] = {AuthFailure::Missing, AuthFailure::Unknown,
                                         AuthFailure::Forbidden};
// Ordered by the first digit of the status, because status_class() uses that digit minus one as
// the index.
constexpr std::string_view kStatusClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

}  // namespace

// The returned text becomes part of a series' identity, so changing a word here starts a new
// series for whoever reads the metrics. There is no default case, which lets compilers warn about
// an enumerator left out; the return after the switch serves values outside the enumeration.
std::string_view label(PinState v) {
  switch (v) {
    case PinState::Queued:
      return "queued";
    case PinState::Pinning:
      return "pinning";
    case PinState::Pinned:
      return "pinned";
    case PinState::Failed:
      return "failed";
    case PinState::Removed:
      return "removed";
  }
  return "failed";
}

std::string_view label(RecheckOutcome v) {
  switch (v) {
    case RecheckOutcome::Ok:
      return "ok";
    case RecheckOutcome::Lost:
      return "lost";
    case RecheckOutcome::Error:
      return "error";
  }
  return "error";
}

std::string_view label(PinRunOutcome v) {
  switch (v) {
    case PinRunOutcome::Pinned:
      return "pinned";
    case PinRunOutcome::Requeued:
      return "requeued";
    case PinRunOutcome::Failed:
      return "failed";
  }
  return "failed";
}

std::string_view label(StackOperation v) {
  // The position in the table is the numeric value of the enumerator, so the names must follow the
  // order in which StackOperation is declared. The static_assert compares the number of entries,
  // not their order.
  static constexpr std::string_view kNames[] = {
      "get_device",       "get_object",   "put_object",    "delete_object", "resolve_ood",
      "noc_stat",         "publish_file", "create_op_env", "get_by_path",   "set_with_path",
      "remove_with_path", "commit",       "abort",         "load",          "list"};
  static_assert(std::size(kNames) == NodeMetrics::kStackOperations);
  // The index is not checked: v must be one of the 15 operations.
  return kNames[static_cast<std::size_t>(v)];
}

std::string_view label(StackOutcome v) {
  switch (v) {
    case StackOutcome::Ok:
      return "ok";
    case StackOutcome::Error:
      return "error";
    case StackOutcome::Timeout:
      return "timeout";
    case StackOutcome::Unreachable:
      return "unreachable";
  }
  return "error";
}

std::string_view label(ReportOutcome v) {
  switch (v) {
    case ReportOutcome::Accepted:
      return "accepted";
    case ReportOutcome::Rejected:
      return "rejected";
    case ReportOutcome::Unavailable:
      return "unavailable";
  }
  return "unavailable";
}

std::string_view label(HttpRoute v) {
  // These are route patterns, not the paths requested, so the number of series stays fixed however
  // many objects or request ids are asked for. The order must follow HttpRoute, as with the
  // operations above.
  static constexpr std::string_view kNames[] = {
      "/ping", "/pin/{object}", "/pin", "/pins", "/pins/{request_id}", "/metrics", "unmatched"};
  static_assert(std::size(kNames) == NodeMetrics::kRoutes);
  return kNames[static_cast<std::size_t>(v)];
}

std::string_view label(AuthFailure v) {
  switch (v) {
    case AuthFailure::Missing:
      return "missing";
    case AuthFailure::Unknown:
      return "unknown";
    case AuthFailure::Forbidden:
      return "forbidden";
  }
  return "forbidden";
}

std::string_view status_class(unsigned status) {
  // 204 / 100 - 1 is 1, which gives "2xx". Anything outside 100 to 599 counts as "5xx", which also
  // keeps the index within the five entries.
  return status >= 100 && status < 600 ? kStatusClasses[status / 100 - 1] : "5xx";
}

NodeMetrics::NodeMetrics(std::string_view version) {
  auto& pins = registry_.gauge("pin_node_pins", "Pins known to the node, by state.", {"state"});
  // The family is kept too, because set_pin_counts_source() attaches its hook to it.
  pin_family_ = &pins;
  // Keeping the address relies on add() returning a reference that stays valid while further
  // series are added.
  for (PinState s : kPinStates) pins_[static_cast<std::size_t>(s)] = &pins.add({label(s)});

  auto& runs = registry_.counter(
      "pin_node_pin_runs_total",
      "Pin runs finished, by outcome: pinned, requeued (failed, will run again) or failed "
      "(given up).",
      {"outcome"});
  for (PinRunOutcome o : kRunOutcomes)
    pin_runs_[static_cast<std::size_t>(o)] = &runs.add({label(o)});

  auto& rechecks = registry_.counter(
      "pin_node_rechecks_total",
      "Rechecks of pinned pins against the object stack, by outcome: ok (the record is there), "
      "lost (gone: the pin is queued again) or error (the check failed; nothing changed).",
      {"outcome"});
  for (RecheckOutcome o : kRecheckOutcomes)
    rechecks_[static_cast<std::size_t>(o)] = &rechecks.add({label(o)});

  // A family without label names has a single series, created by add() with no arguments; its
  // address is what is kept.
  pin_duration_ =
      &registry_
           .histogram("pin_node_pin_duration_seconds",
                      "Time from the acceptance of a pin to its being pinned.", {}, kPinBuckets)
           .add();

  auto& stack_requests = registry_.counter(
      "pin_node_stack_requests_total", "Requests to the object stack, by operation and outcome.",
      {"operation", "outcome"});
  auto& stack_duration = registry_.histogram("pin_node_stack_request_duration_seconds",
                                             "Duration of requests to the object stack.",
                                             {"operation"}, kStackBuckets);
  // Gives 15 x 4 = 60 counters but only 15 histograms, as durations are not split by outcome. The
  // loop index doubles as the enum value, so StackOperation has to run from 0 without gaps.
  for (std::size_t i = 0; i < kStackOperations; ++i) {
    const std::string_view op = label(static_cast<StackOperation>(i));
    for (StackOutcome o : kStackOutcomes)
      stack_requests_[i][static_cast<std::size_t>(o)] = &stack_requests.add({op, label(o)});
    stack_duration_[i] = &stack_duration.add({op});
  }
  stack_reachable_ =
      &registry_
           .gauge("pin_node_stack_reachable",
                  "1 when the last attempt to reach the object stack succeeded, else 0.")
           .add();
  stack_environments_ =
      &registry_
           .gauge("pin_node_stack_open_environments",
                  "Operation environments open on the object stack (neither committed nor "
                  "aborted yet).")
           .add();

  auto& sends =
      registry_.counter("pin_node_report_sends_total",
                        "Reports sent to the reporting service, by outcome.", {"outcome"});
  for (ReportOutcome o : kReportOutcomes)
    report_sends_[static_cast<std::size_t>(o)] = &sends.add({label(o)});
  auto& pending = registry_.gauge("pin_node_reports_pending",
                                  "Reports waiting to be sent to the reporting service.");
  // Kept for set_reports_pending_source(), which attaches its hook to the family and sets the
  // series below.
  pending_family_ = &pending;
  reports_pending_ = &pending.add();
  reports_rejected_ =
      &registry_
           .counter("pin_node_reports_rejected_total",
                    "Reports the reporting service kept refusing, given up and not sent again.")
           .add();
  journal_durable_ =
      &registry_
           .gauge("pin_node_journal_durable",
                  "1 when the pin journal is kept on disk, 0 when it lives in memory only.")
           .add();

  auto& http_requests = registry_.counter("pin_node_http_requests_total",
                                          "HTTP requests answered, by route and status class.",
                                          {"route", "status_class"});
  auto& http_duration = registry_.histogram(
      "pin_node_http_request_duration_seconds",
      "Time from the arrival of an HTTP request to its reply being written, by route.", {"route"},
      kHttpBuckets);
  // Gives 7 x 5 = 35 counters and 7 histograms. The second index is the position in
  // kStatusClasses, so "2xx" is 1.
  for (std::size_t r = 0; r < kRoutes; ++r) {
    const std::string_view route = label(static_cast<HttpRoute>(r));
    for (std::size_t c = 0; c < std::size(kStatusClasses); ++c)
      http_requests_[r][c] = &http_requests.add({route, kStatusClasses[c]});
    http_duration_[r] = &http_duration.add({route});
  }

  // The information is in the version label. The value stays 1, so no pointer to the series is
  // kept.
  registry_
      .gauge("pin_node_build_info", "Build of the running node; the value is always 1.",
             {"version"})
      .add({version})
      .set(1);
  register_process_metrics(registry_);
}

// Kept apart from the constructor, so the family is registered only on a node that calls this. The
// slots of auth_failures_ get their series here, which means the call has to come before any of
// them is used.
void NodeMetrics::enable_auth_failures() {
  auto& failures = registry_.counter(
      "pin_node_http_auth_failures_total",
      "HTTP requests refused by access control, by reason: missing (no token), unknown (a token "
      "not known) or forbidden (a token whose scopes or paths do not cover the request).",
      {"reason"});
  for (AuthFailure r : kAuthFailures)
    auth_failures_[static_cast<std::size_t>(r)] = &failures.add({label(r)});
}

// The gauges change when the hook runs, not when a pin changes state. The hook captures this, so
// the object must stay at its address for as long as the hook can run.
void NodeMetrics::set_pin_counts_source(std::function<PinCounts()> source) {
  auto hook = [this, source = std::move(source)] {
    // The source is asked once per run, so all five gauges come from the same answer. An empty
    // function gives zeros.
    const PinCounts c = source ? source() : PinCounts{};
    // The fixed indices must agree with the numeric values of PinState, which the constructor used
    // to fill pins_: Queued is 0 and Removed is 4. Reordering the enumeration would put counts
    // under the wrong label.
    pins_[0]->set(static_cast<double>(c.queued));
    pins_[1]->set(static_cast<double>(c.pinning));
    pins_[2]->set(static_cast<double>(c.pinned));
    pins_[3]->set(static_cast<double>(c.failed));
    pins_[4]->set(static_cast<double>(c.removed));
  };
  pin_family_->on_collect(std::move(hook));
}

void NodeMetrics::set_reports_pending_source(std::function<std::int64_t()> source) {
  // Works like the pin counts hook: it captures this, and an empty source gives 0.
  pending_family_->on_collect([this, source = std::move(source)] {
    reports_pending_->set(source ? static_cast<double>(source()) : 0);
  });
}

NodeMetrics& node() {
  // Built on the first call, and the language guarantees that this happens once even if several
  // threads arrive together. The bucket vectors above are filled while the program's static
  // objects are initialised, so the first call belongs after that, in main() or later.
  static NodeMetrics metrics(pin_node::kVersion);
  return metrics;
}

}  // namespace metrics
