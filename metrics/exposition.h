// Writer of the Prometheus text exposition format, version 0.0.4: HELP and TYPE lines, samples
// with escaped label values, and histograms as cumulative `_bucket` series with `_sum` and
// `_count`. The caller keeps the samples of one family together, after its family() line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace metrics {

// The Content-Type of a /metrics reply in this format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { Counter, Gauge, Histogram };

struct Label {
  std::string_view name;
  std::string_view value;
};

// Label values: backslash, double quote and line feed are escaped.
std::string escape_label_value(std::string_view value);
// HELP texts: backslash and line feed are escaped (a double quote stays as it is).
std::string escape_help(std::string_view help);
// A sample value: the shortest text that reads back as the same double; "+Inf", "-Inf", "NaN".
std::string format_value(double value);

// Metric names [a-zA-Z_:][a-zA-Z0-9_:]*; label names [a-zA-Z_][a-zA-Z0-9_]*, not starting
// with "__" (reserved for Prometheus itself).
bool is_valid_metric_name(std::string_view name);
bool is_valid_label_name(std::string_view name);

class TextWriter {
 public:
  // The "# HELP" and "# TYPE" lines that open a family.
  void family(std::string_view name, std::string_view help, Type type);
  // One sample line: name{labels} value.
  void sample(std::string_view name, std::span<const Label> labels, double value);
  void sample(std::string_view name, std::span<const Label> labels, std::uint64_t value);
  // The series of one histogram: `cumulative` holds one count per bound and a last one for
  // +Inf (so it has bounds.size() + 1 entries, and the last is the `_count`).
  void histogram(std::string_view name, std::span<const Label> labels,
                 std::span<const double> bounds, std::span<const std::uint64_t> cumulative,
                 double sum);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void open_sample(std::string_view name, std::string_view suffix, std::span<const Label> labels,
                   const Label* extra);

  std::string out_;
};

}  // namespace metrics
