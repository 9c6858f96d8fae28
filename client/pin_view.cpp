/*
 * Turns the node's JSON into PinView and PageView values and those into text for the terminal.
 * parse_pin and parse_page share parse_json and pin_of, so a single pin and a pin in a page follow
 * the same rules. The live line, the plain line and the page table all take their wording from
 * phase_of, and counts_objects decides whether object counts are shown. The functions keep no
 * state, so a caller redraws by passing a fresh pin and the elapsed time.
 */
#include "client/pin_view.h"

#include <algorithm>
#include <cstdio>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace client {
namespace {

namespace json = boost::json;
using common::unexpected;

// A missing key, a null and a value of another type all read as "", so callers test for emptiness.
std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

// Unlike text_of, this keeps absence visible: null or a missing key gives nullopt. phase_of relies
// on that to tell a pin that waits for its next attempt.
std::optional<std::string> optional_text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Boost.JSON stores a parsed integer as int64 when it fits and as uint64 only above that range, so
// both kinds must be handled. Negative numbers, fractions and other types count as 0.
std::uint64_t count_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() > 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

// Only the request id and the status are required; the other fields fall back to empty or zero,
// which lets replies with fewer keys be read.
common::Result<PinView, std::string> pin_of(const json::value& value) {
  if (!value.is_object()) return unexpected(std::string("a pin is not a JSON object"));
  const json::object& o = value.get_object();
  PinView pin;
  pin.request_id = text_of(o, "request_id");
  pin.status = text_of(o, "status");
  if (pin.request_id.empty() || pin.status.empty())
    return unexpected(std::string("a pin without \"request_id\" or \"status\""));
  pin.id = text_of(o, "id");
  pin.path = text_of(o, "path");
  pin.pubkey = text_of(o, "pubkey");
  pin.created = text_of(o, "created");
  pin.updated = text_of(o, "updated");
  pin.error = text_of(o, "error");
  pin.file_id = text_of(o, "file_id");
  pin.report = text_of(o, "report");
  pin.runs = count_of(o, "runs");
  pin.leafs = count_of(o, "leafs");
  pin.next_attempt = optional_text(o, "next_attempt");
  pin.checked = optional_text(o, "checked");
  // A null progress leaves the optional empty, which means that no run is being reported.
  if (const json::value* p = o.if_contains("progress"); p != nullptr && p->is_object()) {
    const json::object& po = p->get_object();
    Progress progress;
    progress.phase = text_of(po, "phase");
    progress.done = count_of(po, "done");
    progress.found = count_of(po, "found");
    // is_number admits integers as well as fractions, so a "seconds" of 9 is read as 9.0.
    if (const json::value* s = po.if_contains("seconds"); s != nullptr && s->is_number())
      progress.seconds = s->to_number<double>();
    pin.progress = std::move(progress);
  }
  return pin;
}

// The error_code overload reports malformed text through `ec` instead of throwing. Empty text and
// extra text after the value are errors too.
common::Result<json::value, std::string> parse_json(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) return unexpected("not JSON: " + ec.message());
  return value;
}

// Columns a text takes: its code points (every byte but UTF-8's continuation bytes).
std::size_t columns(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx, which the mask 0xC0 isolates. An "é" of two
    // bytes therefore counts once.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The first `n` columns of `text`, never cutting a UTF-8 sequence.
std::string first_columns(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cut falls just before the first byte of code point n + 1, so the continuation bytes of
    // the last one kept stay with it.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

// Pads by columns rather than bytes, so accented text lines up. Text already wider than `width`
// comes back uncut.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t used = columns(text);
  if (used < width) out.append(width - used, ' ');
  return out;
}

std::string objects(const Progress& p) {
  return std::to_string(p.done) + "/" + std::to_string(p.found) + " objects";
}

// Callers dereference pin.progress after a true result, so the check that it is set must stay part
// of this.
bool counts_objects(const PinView& pin) {
  return pin.progress && (pin.progress->phase == "walking" || pin.progress->phase == "recording");
}

// Scales done to 20 cells, rounding down: 120 of 400 gives 120 * 20 / 400 = 6. Capping done at
// found keeps the count of dots from wrapping below zero, and a found of 0 is handled apart to
// avoid dividing by it.
std::string bar(const Progress& p) {
  constexpr std::size_t kWidth = 20;
  const std::size_t filled =
      p.found == 0 ? 0 : static_cast<std::size_t>(std::min(p.done, p.found) * kWidth / p.found);
  return "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "]";
}

}  // namespace

common::Result<PinView, std::string> parse_pin(std::string_view json_text) {
  auto value = parse_json(json_text);
  if (!value) return unexpected(value.error());
  return pin_of(*value);
}

// One unreadable pin fails the whole page, while a missing "count" reads as 0. Once `results` is
// known to be set, `o` is set as well.
common::Result<PageView, std::string> parse_page(std::string_view json_text) {
  auto value = parse_json(json_text);
  if (!value) return unexpected(value.error());
  const json::object* o = value->if_object();
  const json::value* results = o == nullptr ? nullptr : o->if_contains("results");
  if (results == nullptr || !results->is_array())
    return unexpected(std::string("a page without \"results\""));
  PageView page;
  page.count = count_of(*o, "count");
  for (const json::value& item : results->get_array()) {
    auto pin = pin_of(item);
    if (!pin) return unexpected(pin.error());
    page.pins.push_back(std::move(*pin));
  }
  return page;
}

// A status not named here counts as still going on.
bool is_final(const PinView& pin) {
  return pin.status == "pinned" || pin.status == "failed" || pin.status == "removed";
}

// A status other than "pinning" is passed through unchanged, known or not. Progress is looked at
// before the next attempt, so a reported phase wins over "waiting to retry".
std::string phase_of(const PinView& pin) {
  if (pin.status != "pinning") return pin.status;
  if (pin.progress && !pin.progress->phase.empty()) return pin.progress->phase;
  if (pin.next_attempt) return "waiting to retry";
  return "pinning";
}

// Part seconds are dropped and a negative time shows as 0:00. Hours appear only when there are
// some: 65 s is "1:05", 3723 s is "1:02:03".
std::string format_elapsed(std::chrono::milliseconds elapsed) {
  const long long total = std::max<long long>(0, elapsed.count() / 1000);
  const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
  char buf[32];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, s);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", m, s);
  }
  return buf;
}

// The cut takes from the right, so the parts stand in order of importance, with the long error
// text last. 18 columns hold "waiting to retry" (16) and a gap of two.
std::string live_line(const PinView& pin, std::chrono::milliseconds elapsed, std::size_t width) {
  const std::string phase = phase_of(pin);
  std::string line = pad(phase, 18);
  if (counts_objects(pin)) line += bar(*pin.progress) + "  " + objects(*pin.progress) + "  ";
  if (pin.status == "pinned" && !pin.file_id.empty()) line += pin.file_id + "  ";
  line += format_elapsed(elapsed);
  if (phase == "waiting to retry" && !pin.error.empty())
    line += "  last attempt: " + printable(pin.error);
  // The test on width keeps 0 from wrapping around to a huge unsigned number; widths 0 and 1 give
  // an empty line.
  return first_columns(line, width > 1 ? width - 1 : 0);
}

// Unlike live_line, this is never cut and also gives the error of a failed pin.
std::string plain_line(const PinView& pin, std::chrono::milliseconds elapsed) {
  const std::string phase = phase_of(pin);
  std::string line = format_elapsed(elapsed) + " " + phase;
  if (counts_objects(pin)) line += " " + objects(*pin.progress);
  if (pin.status == "pinned" && !pin.file_id.empty()) line += " " + pin.file_id;
  if ((phase == "waiting to retry" || phase == "failed") && !pin.error.empty())
    line += ": " + printable(pin.error);
  return line;
}

std::string pin_table(const PinView& pin) {
  std::vector<std::pair<std::string, std::string>> rows = {
      {"request id", pin.request_id}, {"id", pin.id},         {"path", pin.path},
      {"pubkey", pin.pubkey},         {"status", pin.status},
  };
  if (pin.progress) {
    std::string p = pin.progress->phase;
    if (counts_objects(pin)) p += ", " + objects(*pin.progress);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, ", %.1f s into the run", pin.progress->seconds);
    rows.emplace_back("progress", p + seconds);
  }
  if (pin.next_attempt) rows.emplace_back("next attempt", *pin.next_attempt);
  if (!pin.error.empty()) rows.emplace_back("error", pin.error);
  rows.emplace_back("runs", std::to_string(pin.runs));
  rows.emplace_back("created", pin.created);
  rows.emplace_back("updated", pin.updated);
  if (!pin.file_id.empty()) rows.emplace_back("file id", pin.file_id);
  // A pinned pin shows its count even at 0; in other states the row appears only when there is
  // something to count.
  if (pin.status == "pinned" || pin.leafs > 0)
    rows.emplace_back("objects below", std::to_string(pin.leafs));
  if (!pin.report.empty()) rows.emplace_back("report", pin.report);
  if (pin.checked) rows.emplace_back("checked", *pin.checked);
  std::string out;
  // The longest label, "objects below", has 13 columns, so 14 leaves at least one space before the
  // value.
  for (const auto& [label, value] : rows) out += pad(label, 14) + printable(value) + "\n";
  return out;
}

// An empty page may still belong to a longer list, which `count` tells. The header is row 0, so it
// takes part in the column widths.
std::string page_table(const PageView& page) {
  if (page.pins.empty()) return page.count == 0 ? "no pins\n" : "no pins on this page\n";
  std::vector<std::vector<std::string>> rows = {{"REQUEST ID", "ID", "STATUS", "UPDATED", "PATH"}};
  for (const PinView& pin : page.pins) {
    std::string status = phase_of(pin);
    if (counts_objects(pin)) status += " " + objects(*pin.progress);
    rows.push_back({pin.request_id, printable(pin.id), status, pin.updated, printable(pin.path)});
  }
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], columns(row[i]));
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    // The last column is not padded, which avoids trailing spaces; the others get a gap of two.
    for (std::size_t i = 0; i < row.size(); ++i)
      line += i + 1 == row.size() ? row[i] : pad(row[i], widths[i] + 2);
    out += line + "\n";
  }
  if (page.count > page.pins.size())
    out += std::to_string(page.pins.size()) + " of " + std::to_string(page.count) + " pins\n";
  return out;
}

std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Where char is signed, UTF-8 bytes would be negative and pass for control characters without
    // this cast. Newlines and tabs are replaced too, so a value stays on one line.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

std::string reply_error(int status, std::string_view body) {
  boost::system::error_code ec;
  json::value value = json::parse(body, ec);
  if (!ec && value.is_object()) {
    if (const json::value* e = value.get_object().if_contains("error"); e && e->is_string())
      return printable(e->get_string());
  }
  std::string_view trimmed = body;
  // Line ends are removed before printable runs, which would otherwise turn them into a trailing
  // '?'.
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r'))
    trimmed.remove_suffix(1);
  if (!trimmed.empty()) return printable(trimmed);
  return "HTTP " + std::to_string(status);
}

}  // namespace client
