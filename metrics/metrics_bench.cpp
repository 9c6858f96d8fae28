// Cost of counting on the hot path, per operation and thread. Run from a Release build:
//   build-release/bin/metrics_bench
// "SharedAtomic" is the reference: one std::atomic that every thread adds to.
#include <atomic>

#include <benchmark/benchmark.h>

#include "metrics/node_metrics.h"

namespace {

metrics::Registry& registry() {
  static metrics::Registry r;
  return r;
}

metrics::Counter& counter() {
  static metrics::Counter& c = registry().counter("bench_events_total", "Events.").add();
  return c;
}

metrics::Histogram& histogram() {
  static metrics::Histogram& h = registry()
                                     .histogram("bench_duration_seconds", "Durations.", {},
                                                {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10})
                                     .add();
  return h;
}

void CounterInc(benchmark::State& state) {
  metrics::Counter& c = counter();
  for (auto _ : state) c.inc();
}
BENCHMARK(CounterInc)->Threads(1)->Threads(2);

void SharedAtomic(benchmark::State& state) {
  static std::atomic<std::uint64_t> shared{0};
  for (auto _ : state) shared.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(SharedAtomic)->Threads(1)->Threads(2);

void HistogramObserve(benchmark::State& state) {
  metrics::Histogram& h = histogram();
  for (auto _ : state) h.observe(0.00004);
}
BENCHMARK(HistogramObserve)->Threads(1)->Threads(2);

// What one HTTP request adds: its counter and its duration, as the server would record them.
void NodeHttpRequest(benchmark::State& state) {
  metrics::NodeMetrics& m = metrics::node();
  for (auto _ : state) m.http_request(metrics::HttpRoute::Ping, 200, 0.00004);
}
BENCHMARK(NodeHttpRequest)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
