// Durable accepts per second of the pin journal: C coroutines on two io_context threads (as the
// HTTP serving threads would run them) each accept pins one after another, awaiting every
// commit, with the journal's two sync levels and in memory. Then the heap and RSS that 100,000
// queued pins cost. Prints one table; see bench/README.md. With --open-pins N, then the time to
// open a journal of N queued pins, and the share of that of its quick_check.
//
//   journal_bench [--dir DIR] [--seconds S] [--pins N] [--rounds R] [--open-pins N]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "journal/journal.h"
#include "sqlite/sqlite_db.h"

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

namespace {

struct Args {
  std::filesystem::path dir = "journal-bench-state";
  double seconds = 4;          // per configuration, at most
  std::size_t pins = 200'000;  // per configuration, at most
  int rounds = 2;              // alternating passes over the configurations
  std::size_t open_pins = 0;   // the size of the journal whose opening is timed; 0: none
};

struct Run {
  std::size_t pins = 0;
  double seconds = 0;
  double per_commit = 0;
  double p50_us = 0, p99_us = 0;
};

journal::NewPin make_pin(std::size_t n) {
  return journal::NewPin{"bench-" + std::to_string(n), "photos",
                         "2024/album-" + std::to_string(n / 100) + "/IMG_" + std::to_string(n),
                         "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn"};
}

// `conns` coroutines accept until `limit` pins or the time is up.
Run accept_run(journal::Journal& j, int conns, std::size_t limit, double seconds) {
  asio::io_context io;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::vector<double> latencies;
  latencies.reserve(limit);
  const auto start = Steady::now();
  const auto deadline =
      start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  auto client = [&]() -> asio::awaitable<void> {
    std::vector<double> mine;
    for (;;) {
      const std::size_t n = next++;
      if (n >= limit || Steady::now() >= deadline) break;
      const journal::NewPin pin = make_pin(n);
      const auto t0 = Steady::now();
      auto a = co_await j.async_accept(pin, asio::use_awaitable);
      if (!a || a->kind != journal::Accepted::Kind::queued) {
        std::fprintf(stderr, "accept failed: %s\n", a ? "not queued" : a.error().message.c_str());
        std::exit(1);
      }
      mine.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    }
    std::lock_guard lk(mu);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
  };
  const journal::Stats before = j.stats();
  for (int c = 0; c < conns; ++c) asio::co_spawn(io, client(), asio::detached);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  const journal::Stats after = j.stats();
  Run r;
  r.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  r.pins = latencies.size();
  const double commits = double(after.transactions - before.transactions);
  r.per_commit = commits > 0 ? double(after.operations - before.operations) / commits : 0;
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    r.p50_us = latencies[latencies.size() / 2];
    r.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  return r;
}

std::unique_ptr<journal::Journal> open_fresh(const std::filesystem::path& dir, journal::Sync sync) {
  if (!dir.empty()) std::filesystem::remove_all(dir);
  journal::Options o;
  o.state_dir = dir;
  o.sync = sync;
  o.max_queued = 10'000'000;
  auto j = journal::Journal::open(o);
  if (!j) {
    std::fprintf(stderr, "open failed: %s\n", j.error().message.c_str());
    std::exit(1);
  }
  return std::move(j).value();
}

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double heap_mib() {
  return double(::mallinfo2().uordblks) / (1024.0 * 1024.0);
}

double seconds_since(Steady::time_point t0) {
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

// The time to open a journal of `pins` queued pins (its checks, the recovery of interrupted
// pins, the index of unfinished pins), and of its quick_check alone on a connection of its own.
// Each the best of three, with the file in the page cache (a node restarted on a machine that
// keeps running).
void open_cost(const std::filesystem::path& dir, std::size_t pins) {
  {
    auto j = open_fresh(dir, journal::Sync::normal);
    const Run r = accept_run(*j, 256, pins, 3600);
    std::printf("\na journal of %zu queued pins (filled in %.0f s)\n", r.pins, r.seconds);
  }
  const std::filesystem::path file = dir / "journal.db";
  double open_s = 1e9, check_s = 1e9;
  for (int i = 0; i < 3; ++i) {
    journal::Options o;
    o.state_dir = dir;
    const auto t0 = Steady::now();
    auto j = journal::Journal::open(o);
    open_s = std::min(open_s, seconds_since(t0));
    if (!j) {
      std::fprintf(stderr, "open failed: %s\n", j.error().message.c_str());
      std::exit(1);
    }
  }
  for (int i = 0; i < 3; ++i) {
    auto db = sqlite::Db::open(file, {.read_only = true});
    if (!db) std::exit(1);
    const auto t0 = Steady::now();
    auto q = db.value()->prepare("PRAGMA quick_check(1)");
    if (!q || !q->step()) std::exit(1);
    check_s = std::min(check_s, seconds_since(t0));
  }
  std::printf("file %.0f MiB: open %.2f s, of which quick_check %.2f s\n",
              double(std::filesystem::file_size(file)) / (1024.0 * 1024.0), open_s, check_s);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dir")
      args.dir = argv[i + 1];
    else if (flag == "--seconds")
      args.seconds = std::atof(argv[i + 1]);
    else if (flag == "--pins")
      args.pins = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--rounds")
      args.rounds = std::atoi(argv[i + 1]);
    else if (flag == "--open-pins")
      args.open_pins = std::strtoull(argv[i + 1], nullptr, 10);
    else {
      std::fprintf(stderr,
                   "usage: journal_bench [--dir DIR] [--seconds S] [--pins N] [--rounds R] "
                   "[--open-pins N]\n");
      return 2;
    }
  }
  std::printf("state folder %s; %.0f s or %zu pins per row; 2 io threads\n\n",
              std::filesystem::absolute(args.dir).c_str(), args.seconds, args.pins);
  std::fflush(stdout);
  {
    // What queued pins cost in memory: the journal keeps them on disk; the heap holds its index
    // of unfinished pins and SQLite's page cache (bounded by SQLite's cache size).
    constexpr std::size_t kQueued = 100'000;
    const double heap0 = heap_mib(), rss0 = rss_mib();
    auto j = open_fresh(args.dir, journal::Sync::normal);
    const Run r = accept_run(*j, 64, kQueued, 600);
    const double heap1 = heap_mib(), rss1 = rss_mib();
    std::printf("%zu queued pins: heap +%.1f MiB (%.0f bytes per pin), RSS +%.1f MiB\n", r.pins,
                heap1 - heap0, (heap1 - heap0) * 1024 * 1024 / double(r.pins), rss1 - rss0);
    j.reset();
    // Reopened: the index is rebuilt from the table.
    const double heap2 = heap_mib();
    journal::Options o;
    o.state_dir = args.dir;
    auto reopened = journal::Journal::open(o);
    if (reopened) {
      std::printf("reopened with %llu queued pins: heap +%.1f MiB\n",
                  static_cast<unsigned long long>((*reopened)->counts().queued),
                  heap_mib() - heap2);
      reopened->reset();
    }
  }
  std::printf("\n%-8s %6s %8s %9s %11s %8s %8s\n", "sync", "conns", "pins", "pins/s", "per commit",
              "p50 µs", "p99 µs");
  struct Config {
    const char* name;
    bool memory;
    journal::Sync sync;
  };
  const Config configs[] = {{"full", false, journal::Sync::full},
                            {"normal", false, journal::Sync::normal},
                            {"memory", true, journal::Sync::full}};
  // Alternating, so that a change in the machine's load hits every configuration alike.
  for (int round = 0; round < args.rounds; ++round) {
    for (int conns : {1, 64, 256}) {
      for (const Config& c : configs) {
        auto j = open_fresh(c.memory ? std::filesystem::path() : args.dir, c.sync);
        const Run r = accept_run(*j, conns, args.pins, args.seconds);
        std::printf("%-8s %6d %8zu %9.0f %11.1f %8.0f %8.0f\n", c.name, conns, r.pins,
                    double(r.pins) / r.seconds, r.per_commit, r.p50_us, r.p99_us);
        std::fflush(stdout);
      }
    }
  }
  if (args.open_pins > 0) open_cost(args.dir, args.open_pins);
  std::filesystem::remove_all(args.dir);
  return 0;
}
