/*
 * Builds the exposition text by appending to one string, out_, in the order of the calls, so a
 * sample lands below whatever family line was written last. Samples and histogram series share
 * open_sample(), which writes everything up to the space before the value; the caller then adds
 * the value and the line feed. Label values and HELP texts pass through one escaper. Names are
 * written as they are given: the validity checks are separate functions that the writer does not
 * call.
 */
#include "metrics/exposition.h"

#include <cmath>

#include <fmt/format.h>

namespace metrics {
namespace {

// Compares plain ASCII ranges, so the locale plays no part and the bytes of a letter such as "é"
// are refused. The colon is what separates metric names from label names.
bool is_name_start(char c, bool colon_ok) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon_ok && c == ':');
}

bool is_name_char(char c, bool colon_ok) {
  return is_name_start(c, colon_ok) || (c >= '0' && c <= '9');
}

bool is_valid_name(std::string_view name, bool colon_ok) {
  // The empty check has to come first, because front() on an empty view is undefined.
  if (name.empty() || !is_name_start(name.front(), colon_ok)) return false;
  for (char c : name)
    if (!is_name_char(c, colon_ok)) return false;
  return true;
}

// A backslash is doubled so that a text holding a backslash followed by n does not read back as a
// line feed.
void append_escaped(std::string& out, std::string_view text, bool escape_quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += escape_quote ? "\\\"" : "\"";
        break;
      default:
        out += c;
    }
  }
}

std::string_view type_name(Type type) {
  switch (type) {
    case Type::Counter:
      return "counter";
    case Type::Gauge:
      return "gauge";
    case Type::Histogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_escaped(out, value, true);
  return out;
}

std::string escape_help(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  append_escaped(out, help, false);
  return out;
}

std::string format_value(double value) {
  // NaN and the infinities are handled first, because fmt would write them as "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

bool is_valid_metric_name(std::string_view name) {
  return is_valid_name(name, true);
}

bool is_valid_label_name(std::string_view name) {
  return is_valid_name(name, false) && !name.starts_with("__");
}

void TextWriter::family(std::string_view name, std::string_view help, Type type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  append_escaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type_name(type);
  out_ += '\n';
}

void TextWriter::open_sample(std::string_view name, std::string_view suffix,
                             std::span<const Label> labels, const Label* extra) {
  out_ += name;
  out_ += suffix;
  // Without labels the braces are left out altogether. A histogram's `le` arrives as `extra` and
  // goes last.
  if (!labels.empty() || extra != nullptr) {
    out_ += '{';
    bool first = true;
    auto put = [&](const Label& l) {
      if (!first) out_ += ',';
      first = false;
      out_ += l.name;
      out_ += "=\"";
      append_escaped(out_, l.value, true);
      out_ += '"';
    };
    for (const Label& l : labels) put(l);
    if (extra != nullptr) put(*extra);
    out_ += '}';
  }
  out_ += ' ';
}

void TextWriter::sample(std::string_view name, std::span<const Label> labels, double value) {
  open_sample(name, {}, labels, nullptr);
  out_ += format_value(value);
  out_ += '\n';
}

// Integers do not pass through double, which cannot hold every value above 2^53 exactly.
void TextWriter::sample(std::string_view name, std::span<const Label> labels, std::uint64_t value) {
  open_sample(name, {}, labels, nullptr);
  out_ += fmt::format_int(value).c_str();
  out_ += '\n';
}

void TextWriter::histogram(std::string_view name, std::span<const Label> labels,
                           std::span<const double> bounds,
                           std::span<const std::uint64_t> cumulative, double sum) {
  // With bounds {0.1, 1} and counts {1, 3, 4} this writes le="0.1" 1, le="1" 3 and le="+Inf" 4.
  // The second condition stops the loop early if there are fewer counts than expected.
  for (std::size_t i = 0; i <= bounds.size() && i < cumulative.size(); ++i) {
    // Label holds only views, so this string must live until open_sample() has copied the text.
    const std::string le = i < bounds.size() ? format_value(bounds[i]) : "+Inf";
    const Label extra{"le", le};
    open_sample(name, "_bucket", labels, &extra);
    out_ += fmt::format_int(cumulative[i]).c_str();
    out_ += '\n';
  }
  open_sample(name, "_sum", labels, nullptr);
  out_ += format_value(sum);
  out_ += '\n';
  open_sample(name, "_count", labels, nullptr);
  // Takes the last count, which is also the +Inf bucket when the sizes match, or 0 when there are
  // no counts.
  out_ += fmt::format_int(cumulative.empty() ? 0 : cumulative.back()).c_str();
  out_ += '\n';
}

}  // namespace metrics
