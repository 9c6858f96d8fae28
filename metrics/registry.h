// Counters, gauges and histograms with labels, and the registry that writes them out.
//
// Label sets are fixed when a series is added, so the hot path never looks anything up: the
// caller keeps the Counter& / Histogram& it got at start-up, and an increment is one relaxed
// atomic add. Counters and histograms are striped over kShards cache lines and each thread
// writes the stripe it was given, so threads that count at the same time never contend on a
// line; a scrape adds the stripes up.
//
// Misuse (an invalid or duplicate name, a wrong number of label values) is a programming error
// and ends the process with a message: registration happens once at start-up, and the tests
// of the node's series exercise every registration.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/exposition.h"

namespace metrics {
namespace detail {

inline constexpr std::size_t kShards = 16;
inline constexpr std::size_t kNoShard = ~std::size_t{0};

// 64 bytes: the unit of contention between cores.
struct alignas(64) Line {
  std::atomic<std::uint64_t> words[8];
};

// Threads get stripes round-robin on their first count; the node has fewer busy threads than
// stripes, so each usually has one of its own.
std::size_t assign_shard() noexcept;
inline thread_local std::size_t t_shard = kNoShard;
inline std::size_t shard_index() noexcept {
  std::size_t s = t_shard;
  if (s == kNoShard) [[unlikely]]
    s = t_shard = assign_shard();
  return s;
}

[[noreturn]] void misuse(std::string_view what);

}  // namespace detail

class Counter {
 public:
  void inc(std::uint64_t n = 1) noexcept {
    lines_[detail::shard_index()].words[0].fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t value() const noexcept;

 private:
  std::array<detail::Line, detail::kShards> lines_{};
};

class Gauge {
 public:
  void set(double v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void add(double d) noexcept { v_.fetch_add(d, std::memory_order_relaxed); }
  void inc() noexcept { add(1); }
  void dec() noexcept { add(-1); }
  double value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Histogram {
 public:
  // `bounds`: the upper bounds of the buckets, finite and increasing; they must outlive the
  // histogram (the family owns them).
  explicit Histogram(std::span<const double> bounds);

  // Counts `v` in the first bucket whose bound is >= v (+Inf when none is; NaN too).
  void observe(double v) noexcept {
    std::size_t i = 0;
    while (i < bounds_.size() && !(v <= bounds_[i])) ++i;
    const std::size_t shard = detail::shard_index();
    word(shard, i).fetch_add(1, std::memory_order_relaxed);
    add_to_sum(word(shard, bounds_.size() + 1), v);
  }

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (= the count)
    double sum = 0;
  };
  Snapshot snapshot() const;
  std::span<const double> bounds() const { return bounds_; }

 private:
  std::atomic<std::uint64_t>& word(std::size_t shard, std::size_t i) const noexcept {
    return lines_[shard * lines_per_shard_ + i / 8].words[i % 8];
  }
  static void add_to_sum(std::atomic<std::uint64_t>& bits, double v) noexcept;

  std::span<const double> bounds_;
  std::size_t lines_per_shard_;
  // Per stripe: one count per bucket (+Inf last), then the sum as the bits of a double.
  std::unique_ptr<detail::Line[]> lines_;
};

// What every family shares: its name, help, type, label names and scrape hook.
class Family {
 public:
  Family(std::string name, std::string help, Type type, std::vector<std::string> label_names);
  virtual ~Family() = default;
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const std::string& name() const { return name_; }
  // Runs at every scrape, before the family is written: for gauges whose value lives elsewhere
  // (set them from the hook). Keep it cheap: it runs on the thread serving the scrape.
  void on_collect(std::function<void()> hook);

  // Runs the hook, then writes the family (nothing when it has no series).
  void collect(TextWriter& out) const;

 protected:
  // The label values as owned strings, after checking their number.
  std::vector<std::string> check_values(std::initializer_list<std::string_view> values) const;
  // Index of the series with these values, or size() when there is none yet.
  template <class Series>
  std::size_t find(const std::vector<Series>& series,
                   std::initializer_list<std::string_view> values) const;
  std::vector<Label> labels_of(const std::vector<std::string>& values) const;
  virtual void write(TextWriter& out) const = 0;

  std::string name_;
  std::string help_;
  Type type_;
  std::vector<std::string> label_names_;
  mutable std::mutex mutex_;  // guards the series lists and the hook, never an increment
  std::function<void()> hook_;
};

template <class Cell>
struct Series {
  std::vector<std::string> values;
  std::unique_ptr<Cell> cell;
};

class CounterFamily : public Family {
 public:
  using Family::Family;
  // The series with these label values (one per label name, in order), added on first use.
  Counter& add(std::initializer_list<std::string_view> label_values = {});

 private:
  void write(TextWriter& out) const override;
  std::vector<Series<Counter>> series_;
};

class GaugeFamily : public Family {
 public:
  using Family::Family;
  Gauge& add(std::initializer_list<std::string_view> label_values = {});

 private:
  void write(TextWriter& out) const override;
  std::vector<Series<Gauge>> series_;
};

class HistogramFamily : public Family {
 public:
  HistogramFamily(std::string name, std::string help, std::vector<std::string> label_names,
                  std::vector<double> bounds);
  Histogram& add(std::initializer_list<std::string_view> label_values = {});

 private:
  void write(TextWriter& out) const override;
  std::vector<double> bounds_;
  std::vector<Series<Histogram>> series_;
};

class Registry {
 public:
  // Counter names end in "_total"; other names must not. Base units in names (seconds, bytes).
  CounterFamily& counter(std::string name, std::string help,
                         std::vector<std::string> label_names = {});
  GaugeFamily& gauge(std::string name, std::string help, std::vector<std::string> label_names = {});
  HistogramFamily& histogram(std::string name, std::string help,
                             std::vector<std::string> label_names, std::vector<double> bounds);

  // Families written by code of their own at every scrape, after the registered ones (the
  // process metrics). `names` are the families it writes, checked against the others.
  void add_collector(std::vector<std::string> names, std::function<void(TextWriter&)> collector);

  // The whole exposition text.
  std::string scrape() const;

 private:
  void claim(const std::string& name);
  template <class F, class... Args>
  F& add_family(Args&&... args);

  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<Family>> families_;
  std::vector<std::function<void(TextWriter&)>> collectors_;
};

}  // namespace metrics
