/*
 * Holds metric families and writes them out as one text, while other threads go on recording.
 * Counters and histograms are split into shards that are added up only when read, so recording
 * takes no lock. Registration goes through the Registry, which claims each name once, and then
 * through a family's add, which returns the cell to record into. A scrape copies the lists under
 * the registry lock, then lets each family run its hook and write its series, and calls the
 * collectors last. Wrong use, such as a bad or repeated name, ends the process.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace metrics {
namespace detail {

// Shards are handed out in turn and wrap around, so after kShards calls two callers share one.
// Cells must therefore stay atomic even within a shard. Only the uniqueness of the ticket matters,
// so relaxed order is enough.
std::size_t assign_shard() noexcept {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kShards;
}

// Does not return, and callers rely on that: they carry on after a check as if it had held. The
// length is passed to the format because a string_view need not end in a null character.
void misuse(std::string_view what) {
  std::fprintf(stderr, "metrics: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace detail

std::uint64_t Counter::value() const noexcept {
  std::uint64_t sum = 0;
  // Shards are read one after another while others may still add, so increments made during the
  // loop may or may not be included.
  for (const auto& line : lines_) sum += line.words[0].load(std::memory_order_relaxed);
  return sum;
}

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds),
      // bounds + 1 counts and the sum, in whole lines
      lines_per_shard_((bounds.size() + 2 + 7) / 8),
      lines_(new detail::Line[detail::kShards * lines_per_shard_]()) {}

void Histogram::add_to_sum(std::atomic<std::uint64_t>& bits, double v) noexcept {
  // Only this thread's stripe is written here, so the exchange almost never retries.
  std::uint64_t old = bits.load(std::memory_order_relaxed);
  // The sum is a double kept as its bit pattern in an integer. A failed exchange loads the current
  // bits into `old`, so the addition is redone on the new value and no other thread's amount is
  // lost.
  while (!bits.compare_exchange_weak(old,
                                     std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + v),
                                     std::memory_order_relaxed)) {
  }
}

// Adds up the shards without stopping writers, so a value recorded meanwhile may show in the
// counts and not yet in the sum, or the other way round.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot snap;
  const std::size_t buckets = bounds_.size() + 1;
  snap.cumulative.assign(buckets, 0);
  for (std::size_t shard = 0; shard < detail::kShards; ++shard) {
    for (std::size_t i = 0; i < buckets; ++i)
      snap.cumulative[i] += word(shard, i).load(std::memory_order_relaxed);
    snap.sum += std::bit_cast<double>(word(shard, buckets).load(std::memory_order_relaxed));
  }
  // Turns counts per bucket into running totals: 1, 1, 0 becomes 1, 2, 2. The last entry is then
  // the number of all observations read.
  for (std::size_t i = 1; i < buckets; ++i) snap.cumulative[i] += snap.cumulative[i - 1];
  return snap;
}

Family::Family(std::string name, std::string help, Type type, std::vector<std::string> label_names)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      label_names_(std::move(label_names)) {
  if (!is_valid_metric_name(name_)) detail::misuse("invalid metric name \"" + name_ + "\"");
  const bool counter = name_.ends_with("_total");
  if (type_ == Type::Counter && !counter)
    detail::misuse("counter \"" + name_ + "\" must end in _total");
  if (type_ != Type::Counter && counter)
    detail::misuse("only counters end in _total: \"" + name_ + "\"");
  for (std::size_t i = 0; i < label_names_.size(); ++i) {
    const std::string& l = label_names_[i];
    if (!is_valid_label_name(l)) detail::misuse("invalid label name \"" + l + "\" of " + name_);
    // The exposition format uses "le" for the bucket bound, so a label of that name would clash
    // with it.
    if (type_ == Type::Histogram && l == "le")
      detail::misuse("histogram " + name_ + " cannot have a label \"le\"");
    // Looks only at the names before `i`; the search returning its own end means there is no
    // earlier duplicate.
    if (std::find(label_names_.begin(), label_names_.begin() + i, l) != label_names_.begin() + i)
      detail::misuse("label \"" + l + "\" given twice for " + name_);
  }
}

void Family::on_collect(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// The hook is copied and run without the lock, because it may call add or on_collect on this same
// family, which take it. The lock is then taken again so that no series is added while the list is
// written.
void Family::collect(TextWriter& out) const {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  write(out);
}

// Returns owned copies, since the views passed in need not outlive the call while a stored series
// does.
std::vector<std::string> Family::check_values(
    std::initializer_list<std::string_view> values) const {
  if (values.size() != label_names_.size())
    detail::misuse(name_ + " takes " + std::to_string(label_names_.size()) + " label values, not " +
                   std::to_string(values.size()));
  return {values.begin(), values.end()};
}

template <class S>
std::size_t Family::find(const std::vector<S>& series,
                         std::initializer_list<std::string_view> values) const {
  // A linear search; the list's size as the result means "not found", which is what series_for
  // tests for.
  for (std::size_t i = 0; i < series.size(); ++i)
    if (std::equal(series[i].values.begin(), series[i].values.end(), values.begin(), values.end()))
      return i;
  return series.size();
}

std::vector<Label> Family::labels_of(const std::vector<std::string>& values) const {
  std::vector<Label> labels;
  labels.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) labels.push_back({label_names_[i], values[i]});
  return labels;
}

namespace {

// The series with these values, made on first use (the caller holds the family's lock).
template <class Cell, class Make>
Cell& series_for(std::vector<Series<Cell>>& series, std::size_t found,
                 std::vector<std::string> values, Make make) {
  // Adding the same values again returns the existing cell. Cells are allocated one by one, so a
  // reference handed out earlier stays valid when the vector grows.
  if (found < series.size()) return *series[found].cell;
  series.push_back({std::move(values), make()});
  return *series.back().cell;
}

}  // namespace

Counter& CounterFamily::add(std::initializer_list<std::string_view> label_values) {
  auto values = check_values(label_values);
  std::lock_guard lock(mutex_);
  return series_for(series_, find(series_, label_values), std::move(values),
                    [] { return std::make_unique<Counter>(); });
}

// Runs under the family's lock, taken in collect. A family without series writes nothing, not even
// its header.
void CounterFamily::write(TextWriter& out) const {
  if (series_.empty()) return;
  out.family(name_, help_, type_);
  for (const auto& s : series_) out.sample(name_, labels_of(s.values), s.cell->value());
}

Gauge& GaugeFamily::add(std::initializer_list<std::string_view> label_values) {
  auto values = check_values(label_values);
  std::lock_guard lock(mutex_);
  return series_for(series_, find(series_, label_values), std::move(values),
                    [] { return std::make_unique<Gauge>(); });
}

void GaugeFamily::write(TextWriter& out) const {
  if (series_.empty()) return;
  out.family(name_, help_, type_);
  for (const auto& s : series_) out.sample(name_, labels_of(s.values), s.cell->value());
}

HistogramFamily::HistogramFamily(std::string name, std::string help,
                                 std::vector<std::string> label_names, std::vector<double> bounds)
    : Family(std::move(name), std::move(help), Type::Histogram, std::move(label_names)),
      bounds_(std::move(bounds)) {
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    // Written as a negated "less than" so that equal bounds are refused too: 1, 1 fails like 2, 1.
    if (!std::isfinite(bounds_[i]) || (i > 0 && !(bounds_[i - 1] < bounds_[i])))
      detail::misuse("bucket bounds of " + name_ + " must be finite and increasing");
  }
}

Histogram& HistogramFamily::add(std::initializer_list<std::string_view> label_values) {
  auto values = check_values(label_values);
  std::lock_guard lock(mutex_);
  // Each histogram is given a span over the family's own bounds_, so that vector must not change
  // once a series exists.
  return series_for(series_, find(series_, label_values), std::move(values),
                    [this] { return std::make_unique<Histogram>(bounds_); });
}

void HistogramFamily::write(TextWriter& out) const {
  if (series_.empty()) return;
  out.family(name_, help_, type_);
  for (const auto& s : series_) {
    const Histogram::Snapshot snap = s.cell->snapshot();
    out.histogram(name_, labels_of(s.values), bounds_, snap.cumulative, snap.sum);
  }
}

// The caller holds the registry lock. Families and collectors share this list, so neither can take
// a name the other has.
void Registry::claim(const std::string& name) {
  if (std::find(names_.begin(), names_.end(), name) != names_.end())
    detail::misuse("metric \"" + name + "\" registered twice");
  names_.push_back(name);
}

template <class F, class... Args>
F& Registry::add_family(Args&&... args) {
  // Built before the lock is taken; its constructor has checked the name by the time it is
  // claimed.
  auto family = std::make_unique<F>(std::forward<Args>(args)...);
  F& ref = *family;
  std::lock_guard lock(mutex_);
  claim(ref.name());
  families_.push_back(std::move(family));
  return ref;
}

CounterFamily& Registry::counter(std::string name, std::string help,
                                 std::vector<std::string> label_names) {
  return add_family<CounterFamily>(std::move(name), std::move(help), Type::Counter,
                                   std::move(label_names));
}

GaugeFamily& Registry::gauge(std::string name, std::string help,
                             std::vector<std::string> label_names) {
  return add_family<GaugeFamily>(std::move(name), std::move(help), Type::Gauge,
                                 std::move(label_names));
}

HistogramFamily& Registry::histogram(std::string name, std::string help,
                                     std::vector<std::string> label_names,
                                     std::vector<double> bounds) {
  return add_family<HistogramFamily>(std::move(name), std::move(help), std::move(label_names),
                                     std::move(bounds));
}

void Registry::add_collector(std::vector<std::string> names,
                             std::function<void(TextWriter&)> collector) {
  std::lock_guard lock(mutex_);
  // Names are claimed one at a time, so a name repeated within the list is caught as well.
  for (const auto& name : names) {
    if (!is_valid_metric_name(name)) detail::misuse("invalid metric name \"" + name + "\"");
    claim(name);
  }
  collectors_.push_back(std::move(collector));
}

std::string Registry::scrape() const {
  std::vector<const Family*> families;
  std::vector<std::function<void(TextWriter&)>> collectors;
  {
    // Families are never removed, so the pointers stay valid after the lock.
    std::lock_guard lock(mutex_);
    for (const auto& f : families_) families.push_back(f.get());
    // Copied so that collectors run without the registry lock. Two scrapes may thus call the same
    // collector at once, and it must allow for that.
    collectors = collectors_;
  }
  TextWriter out;
  for (const Family* f : families) f->collect(out);
  for (const auto& c : collectors) c(out);
  return out.take();
}

}  // namespace metrics
