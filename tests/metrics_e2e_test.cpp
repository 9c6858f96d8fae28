// The node's /metrics as the real tools read it: Prometheus' checker, and a Prometheus server
// that scrapes the node and answers a query about a pin.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "tests/pipeline_fixture.h"

namespace {

using namespace pipeline;

// The value of one sample of an exposition text; -1 when the series is not there.
double sample(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

// Runs `command`, gives its exit status and its output (standard output and error).
std::pair<int, std::string> run_command(const std::string& command) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string output;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  return {::pclose(p), output};
}

class Metrics : public Pipeline {
 protected:
  // The body of a 200 reply to an HTTP/1.0 GET (the server closes the connection after it, with
  // no chunked encoding); empty for anything else.
  std::string http10_get(std::uint16_t port, const std::string& target) {
    tcp::socket s(ctx_);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return {};
    const std::string req = "GET " + target + " HTTP/1.0\r\nHost: t\r\n\r\n";
    asio::write(s, asio::buffer(req), ec);
    std::string all;
    char buf[4096];
    while (!ec) {
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      all.append(buf, n);
    }
    const auto end = all.find("\r\n\r\n");
    if (all.rfind("HTTP/1.", 0) != 0 || all.compare(9, 3, "200") != 0 || end == std::string::npos)
      return {};
    return all.substr(end + 4);
  }
  // Pins one file and waits until its report was accepted.
  void pin_one() {
    write_file(mount() / "m" / "a.txt", "a");
    start_all();
    const std::string request_id = pin_request("m", "m1");
    ASSERT_FALSE(request_id.empty());
    ASSERT_TRUE(
        eventually([&] { return get_json("/pins/" + request_id).at("report") == "sent"; }, 20s))
        << node_.describe();
  }
};

TEST_F(Metrics, ScrapePassesPromtoolAndCountsThePin) {
  if (std::string(PROMTOOL).empty())
    FAIL() << "promtool not found at configure time: run scripts/setup.sh (package prometheus)";
  pin_one();
  Response r = call("GET", "/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.has_header("content-type: text/plain; version=0.0.4; charset=utf-8\r\n")) << r.head;
  const std::string& text = r.body;
  EXPECT_EQ(sample(text, "pin_node_pins{state=\"pinned\"}"), 1) << text;
  EXPECT_EQ(sample(text, "pin_node_pins{state=\"queued\"}"), 0);
  EXPECT_EQ(sample(text, "pin_node_pin_runs_total{outcome=\"pinned\"}"), 1);
  EXPECT_EQ(sample(text, "pin_node_pin_duration_seconds_count"), 1);
  EXPECT_GE(
      sample(text, "pin_node_stack_requests_total{operation=\"publish_file\",outcome=\"ok\"}"), 1);
  EXPECT_GE(
      sample(text, "pin_node_stack_request_duration_seconds_count{operation=\"publish_file\"}"), 1);
  EXPECT_EQ(sample(text, "pin_node_stack_reachable"), 1);
  EXPECT_EQ(sample(text, "pin_node_report_sends_total{outcome=\"accepted\"}"), 1);
  EXPECT_EQ(sample(text, "pin_node_reports_pending"), 0);
  EXPECT_EQ(sample(text, "pin_node_journal_durable"), 1);
  // Every environment the pin opened on the stack was committed or aborted.
  EXPECT_EQ(sample(text, "pin_node_stack_open_environments"), 0);
  // The requests answered so far: the pin and the status polls, each by route.
  EXPECT_EQ(
      sample(text, "pin_node_http_requests_total{route=\"/pin/{object}\",status_class=\"2xx\"}"),
      1);
  EXPECT_EQ(sample(text, "pin_node_http_request_duration_seconds_count{route=\"/pin/{object}\"}"),
            1);
  EXPECT_GE(sample(text,
                   "pin_node_http_requests_total{route=\"/pins/{request_id}\","
                   "status_class=\"2xx\"}"),
            1);
  EXPECT_EQ(sample(text, "pin_node_http_requests_total{route=\"unmatched\",status_class=\"4xx\"}"),
            0);
  // A path no route knows, a known one with another method (counted under the path's route),
  // and the scrape itself, show in the next scrape.
  EXPECT_EQ(call("GET", "/nowhere").status, 404);
  EXPECT_EQ(call("DELETE", "/pins/" + std::string(64, 'a')).status, 405);
  EXPECT_EQ(call("POST", "/pin").status, 405);
  const std::string next = call("GET", "/metrics").body;
  EXPECT_EQ(sample(next, "pin_node_http_requests_total{route=\"unmatched\",status_class=\"4xx\"}"),
            1);
  EXPECT_EQ(sample(next,
                   "pin_node_http_requests_total{route=\"/pins/{request_id}\","
                   "status_class=\"4xx\"}"),
            1);
  EXPECT_EQ(sample(next, "pin_node_http_requests_total{route=\"/pin\",status_class=\"4xx\"}"), 1);
  EXPECT_EQ(sample(next, "pin_node_http_requests_total{route=\"/ping\",status_class=\"4xx\"}"), 0);
  EXPECT_EQ(sample(next, "pin_node_http_requests_total{route=\"/metrics\",status_class=\"2xx\"}"),
            1);

  const fs::path scraped = root_ / "metrics.txt";
  write_file(scraped, text);
  const auto [status, output] =
      run_command(std::string(PROMTOOL) + " check metrics < " + scraped.string());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
}

TEST_F(Metrics, PrometheusScrapesThePinCounter) {
  if (std::string(PROMETHEUS).empty())
    FAIL() << "prometheus not found at configure time: run scripts/setup.sh (package prometheus)";
  pin_one();
  const std::uint16_t port = free_port();
  const fs::path dir = root_ / "prometheus";
  write_file(dir / "prometheus.yml",
             "global:\n"
             "  scrape_interval: 1s\n"
             "  scrape_timeout: 1s\n"
             "scrape_configs:\n"
             "  - job_name: pin-node\n"
             "    static_configs:\n"
             "      - targets: [\"127.0.0.1:" +
                 std::to_string(node_port_) + "\"]\n");
  Process prometheus("prometheus", dir);
  prometheus.start(PROMETHEUS,
                   {"--config.file=" + (dir / "prometheus.yml").string(),
                    "--storage.tsdb.path=" + (dir / "data").string(),
                    "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"});
  // Polls the query API until the first scrape has been stored.
  const std::string query =
      "/api/v1/query?query=pin_node_pin_runs_total%7Boutcome%3D%22pinned%22%7D";
  std::string value;
  const bool scraped = eventually(
      [&] {
        const std::string body = http10_get(port, query);
        if (body.empty()) return false;
        const json::value v = json::parse(body);
        const auto& results = v.at("data").at("result").as_array();
        if (results.empty()) return false;
        value = std::string(results.at(0).at("value").at(1).as_string());
        return true;
      },
      30s);
  ASSERT_TRUE(scraped) << prometheus.describe();
  EXPECT_EQ(value, "1");
}

}  // namespace
