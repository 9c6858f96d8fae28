/*
 * Compares escaping, number formats, name checks and complete writer output with exact texts. The
 * last test sends three families through a single TextWriter, so it also fixes the order of the
 * lines and the absence of anything between them. A change in spacing, label order or number
 * format therefore shows up as a failure here.
 */
#include "metrics/exposition.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace metrics {
namespace {

TEST(Exposition, EscapesLabelValuesAndHelpTexts) {
  // Holds a backslash, a double quote, a line feed and a tab; the tab passes through both escapers
  // unchanged.
  const std::string raw = "a\\b\"c\nd\te";
  EXPECT_EQ(escape_label_value(raw), "a\\\\b\\\"c\\nd\te");
  // A double quote needs no escape in a HELP line.
  EXPECT_EQ(escape_help(raw), "a\\\\b\"c\\nd\te");
  EXPECT_EQ(escape_label_value("größe ✓"), "größe ✓");
}

TEST(Exposition, FormatsValuesSoTheyReadBackExactly) {
  const double inf = std::numeric_limits<double>::infinity();
  // 0.1 + 0.2 needs 17 significant digits to read back as the same double, while 0.5 keeps its
  // short form.
  const std::vector<std::pair<double, std::string>> cases = {{0, "0"},
                                                             {1, "1"},
                                                             {-3, "-3"},
                                                             {0.5, "0.5"},
                                                             {2.5e-05, "2.5e-05"},
                                                             {0.1 + 0.2, "0.30000000000000004"},
                                                             {1e21, "1e+21"},
                                                             {123456789, "123456789"},
                                                             {inf, "+Inf"},
                                                             {-inf, "-Inf"},
                                                             {std::nan(""), "NaN"}};
  // Comparing texts lets NaN, which is not equal to itself, be checked like the other values.
  for (const auto& [value, text] : cases) EXPECT_EQ(format_value(value), text) << text;
}

TEST(Exposition, ChecksNames) {
  for (const char* ok : {"a", "pin_node_pins", "a:b", "_x9", "Z"})
    EXPECT_TRUE(is_valid_metric_name(ok)) << ok;
  for (const char* bad : {"", "9a", "a-b", "a b", "é"})
    EXPECT_FALSE(is_valid_metric_name(bad)) << bad;
  for (const char* ok : {"state", "_x", "le"}) EXPECT_TRUE(is_valid_label_name(ok)) << ok;
  // "a:b" is a good metric name but not a label name. "__name__" consists of allowed characters
  // and is refused only for its two leading underscores, whereas "_x" above passes.
  for (const char* bad : {"", "a:b", "__name__", "9", "a.b"})
    EXPECT_FALSE(is_valid_label_name(bad)) << bad;
}

TEST(Exposition, WritesFamiliesSamplesAndHistograms) {
  TextWriter w;
  w.family("x_total", "Things.\nMore \\ text.", Type::Counter);
  const Label labels[] = {{"route", "/a\"b"}, {"code", "2xx"}};
  // The largest 64-bit value. Through double it would come out rounded to 2^64, so the exact
  // digits show that the integer overload was used.
  w.sample("x_total", labels, std::uint64_t{18446744073709551615u});
  w.family("t", "T.", Type::Gauge);
  w.sample("t", {}, 0.25);
  w.family("d_seconds", "D.", Type::Histogram);
  const double bounds[] = {0.1, 1};
  // One entry more than there are bounds. The counts are cumulative, so the last one, 4, appears
  // both as the +Inf bucket and as _count.
  const std::uint64_t cumulative[] = {1, 3, 4};
  const Label route[] = {{"route", "/x"}};
  w.histogram("d_seconds", route, bounds, cumulative, 7.5);
  // No bounds and one count leave just the +Inf bucket. Without labels of its own the series still
  // has braces around `le`, while _sum and _count have none. The temporary vector lives until the
  // call returns, which is long enough for the span.
  w.histogram("d_seconds", {}, {}, std::vector<std::uint64_t>{2}, 0.5);
  EXPECT_EQ(w.text(),
            "# HELP x_total Things.\\nMore \\\\ text.\n"
            "# TYPE x_total counter\n"
            "x_total{route=\"/a\\\"b\",code=\"2xx\"} 18446744073709551615\n"
            "# HELP t T.\n"
            "# TYPE t gauge\n"
            "t 0.25\n"
            "# HELP d_seconds D.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{route=\"/x\",le=\"0.1\"} 1\n"
            "d_seconds_bucket{route=\"/x\",le=\"1\"} 3\n"
            "d_seconds_bucket{route=\"/x\",le=\"+Inf\"} 4\n"
            "d_seconds_sum{route=\"/x\"} 7.5\n"
            "d_seconds_count{route=\"/x\"} 4\n"
            "d_seconds_bucket{le=\"+Inf\"} 2\n"
            "d_seconds_sum 0.5\n"
            "d_seconds_count 2\n");
}

}  // namespace
}  // namespace metrics
