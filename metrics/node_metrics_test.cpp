/*
 * Records known values into a NodeMetrics object and compares the scraped text with the lines they
 * must produce, so recording calls, label values and bucket bounds are checked together. Each test
 * that records builds its own instance, so counts do not carry over from one test to another. One
 * test maps HTTP statuses to their class labels, and the last one feeds a whole scrape to promtool
 * through a temporary file and a shell pipe.
 */
#include "metrics/node_metrics.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace metrics {
namespace {

// The newlines on both sides force a whole-line match: without the last one, an expected value of
// 1 would also be found in a line ending in 10.
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(NodeMetrics, RecordsIntoTheDeclaredSeries) {
  NodeMetrics m("9.8.7");
  // 0.00003 s falls under the 0.0001 bound and 0.0002 s only under 0.00025. Buckets are
  // cumulative, so the two bucket lines expected below read 1 and then 2.
  m.http_request(HttpRoute::Ping, 200, 0.00003);
  m.http_request(HttpRoute::Ping, 204, 0.0002);
  m.http_request(HttpRoute::Unmatched, 404, 0.001);
  // 999 / 100 - 1 would be index 8 in a row of five counters; class_index picks index 4 instead.
  m.http_request(HttpRoute::Pin, 999, 0.001);  // not a status: counted as a server error
  m.stack_request(StackOperation::PublishFile, StackOutcome::Ok, 0.2);
  m.stack_request(StackOperation::PublishFile, StackOutcome::Unreachable, 0.001);
  m.stack_environment_opened();
  m.stack_environment_opened();
  m.stack_environment_closed();
  m.set_stack_reachable(true);
  m.pin_run_finished(PinRunOutcome::Requeued);
  m.pin_run_finished(PinRunOutcome::Pinned);
  // 42 lies between the 30 and 60 bounds, so the first of those buckets stays at 0 and the second
  // shows 1.
  m.pin_pinned(42);
  m.report_sent(ReportOutcome::Unavailable);
  m.report_rejected();
  m.recheck(RecheckOutcome::Lost);
  m.recheck(RecheckOutcome::Ok);
  m.recheck(RecheckOutcome::Ok);
  m.set_journal_durable(true);
  // Filled by position: queued, pinning, pinned, failed, removed. The five numbers differ, so two
  // swapped states would show.
  m.set_pin_counts_source([] { return PinCounts{5, 1, 30, 2, 4}; });
  m.set_reports_pending_source([] { return 7; });

  // The counter pointers are still null here, so the call is dropped; the later scrape must show
  // "missing" at 0, not 1.
  m.auth_failure(AuthFailure::Missing);  // not counted: no access control yet
  EXPECT_EQ(m.scrape().find("pin_node_http_auth_failures_total"), std::string::npos);
  m.enable_auth_failures();
  m.auth_failure(AuthFailure::Forbidden);
  m.auth_failure(AuthFailure::Forbidden);

  const std::string text = m.scrape();
  // The expected zeros, such as commit with timeout, show that a label set is in the scrape before
  // anything was recorded for it.
  for (const char* line : {
           "pin_node_http_auth_failures_total{reason=\"missing\"} 0",
           "pin_node_http_auth_failures_total{reason=\"unknown\"} 0",
           "pin_node_http_auth_failures_total{reason=\"forbidden\"} 2",
           "pin_node_http_requests_total{route=\"/ping\",status_class=\"2xx\"} 2",
           "pin_node_http_requests_total{route=\"unmatched\",status_class=\"4xx\"} 1",
           "pin_node_http_requests_total{route=\"/pin/{object}\",status_class=\"5xx\"} 1",
           "pin_node_http_request_duration_seconds_bucket{route=\"/ping\",le=\"0.0001\"} 1",
           "pin_node_http_request_duration_seconds_bucket{route=\"/ping\",le=\"0.00025\"} 2",
           "pin_node_http_request_duration_seconds_count{route=\"/ping\"} 2",
           "pin_node_stack_requests_total{operation=\"publish_file\",outcome=\"ok\"} 1",
           "pin_node_stack_requests_total{operation=\"publish_file\",outcome=\"unreachable\"} 1",
           "pin_node_stack_requests_total{operation=\"commit\",outcome=\"timeout\"} 0",
           "pin_node_stack_request_duration_seconds_count{operation=\"publish_file\"} 2",
           "pin_node_stack_open_environments 1",
           "pin_node_stack_reachable 1",
           "pin_node_pin_runs_total{outcome=\"requeued\"} 1",
           "pin_node_pin_duration_seconds_bucket{le=\"30\"} 0",
           "pin_node_pin_duration_seconds_bucket{le=\"60\"} 1",
           "pin_node_pin_duration_seconds_sum 42",
           "pin_node_report_sends_total{outcome=\"unavailable\"} 1",
           "pin_node_reports_pending 7",
           "pin_node_reports_rejected_total 1",
           "pin_node_journal_durable 1",
           "pin_node_pins{state=\"queued\"} 5",
           "pin_node_pins{state=\"pinning\"} 1",
           "pin_node_pins{state=\"pinned\"} 30",
           "pin_node_pins{state=\"failed\"} 2",
           "pin_node_pins{state=\"removed\"} 4",
           "pin_node_rechecks_total{outcome=\"ok\"} 2",
           "pin_node_rechecks_total{outcome=\"lost\"} 1",
           "pin_node_rechecks_total{outcome=\"error\"} 0",
           "pin_node_build_info{version=\"9.8.7\"} 1",
       })
    EXPECT_TRUE(has_line(text, line)) << line;
  // These values change from run to run, so just the TYPE header of each is looked for.
  for (const char* name : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_resident_memory_bytes", "process_start_time_seconds"})
    EXPECT_TRUE(text.find("\n# TYPE " + std::string(name) + " ") != std::string::npos) << name;
}

TEST(NodeMetrics, ClassifiesStatuses) {
  const std::pair<unsigned, std::string_view> statuses[] = {
      {100, "1xx"}, {200, "2xx"}, {301, "3xx"}, {499, "4xx"},
      {503, "5xx"}, {0, "5xx"},   {600, "5xx"}};
  for (auto [status, cls] : statuses) EXPECT_EQ(status_class(status), cls) << status;
}

// Prometheus' own checker reads the whole output: it must parse, and its lint (counter
// suffixes, base units, reserved suffixes and labels, help texts) must find nothing.
TEST(NodeMetrics, PromtoolAcceptsTheOutput) {
  // A missing tool fails the test instead of skipping it, so a run without the check cannot pass
  // unnoticed.
  if (std::string(PROMTOOL).empty())
    FAIL() << "promtool not found at configure time: run scripts/setup.sh (package prometheus)";
  NodeMetrics m("0.0.0-test");
  m.http_request(HttpRoute::PinStatus, 404, 0.01);
  m.stack_request(StackOperation::Commit, StackOutcome::Error, 1.5);
  m.pin_pinned(0.3);
  m.enable_auth_failures();
  m.auth_failure(AuthFailure::Unknown);
  char path[] = "/tmp/node_metrics_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete before the shell opens it.
  std::ofstream(path) << m.scrape();
  // promtool's error stream is joined to the pipe, so its complaints end up in `output` and in the
  // failure message.
  const std::string command = std::string(PROMTOOL) + " check metrics < " + path + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  const int status = ::pclose(p);
  ::unlink(path);
  EXPECT_EQ(status, 0) << output;
  // Checked apart from the exit status, so that a message printed by a run that ends with 0 fails
  // the test too.
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace metrics
