/*
 * Turns the query string of a pin listing into a filter, and pin records, pages and errors into
 * JSON text. The query is consumed pair by pair from the left, and the first fault ends the parse
 * with a message meant for the client, which can be wrapped as a JSON error. The JSON is built by
 * appending to one string, so keys, commas and quotes are placed by hand. Free text goes through
 * the escaping helper, while numbers, times and state names are appended as they are.
 */
#include "engine/pin_status.h"

#include <charconv>
#include <optional>
#include <utility>

#include "common/meta.h"
#include "common/text.h"
#include "common/timing.h"
#include "engine/decode.h"
#include "runtime/pin_worker.h"

namespace engine {

namespace {

using common::unexpected;

// Shown to the client when a name is unknown, so it has to be kept in step with the branches in
// parse_pin_list_query.
constexpr std::string_view kParameters = "status, id, request_id, limit or before";

std::string invalid(std::string_view name, std::string_view expected) {
  return "invalid value for `" + std::string(name) + "`: expected " + std::string(expected);
}

// One unknown state refuses the whole list. Repeated states are kept as given, and a successful
// result has at least one entry.
std::optional<std::vector<runtime::PinState>> parse_states(std::string_view text) {
  std::vector<runtime::PinState> states;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma the count is npos, which makes substr take all the remaining text, so the
    // last piece needs no special case.
    auto state = runtime::pin_state_from(text.substr(0, comma));
    if (!state) return std::nullopt;
    states.push_back(*state);
    if (comma == std::string_view::npos) return states;
    text = text.substr(comma + 1);
  }
}

// The request ids of a comma-separated list, or the error to answer with.
common::Result<std::vector<runtime::RequestId>, std::string> parse_request_ids(
    std::string_view name, std::string_view text) {
  std::vector<runtime::RequestId> ids;
  while (true) {
    const std::size_t comma = text.find(',');
    // Checked before the next id is parsed: exactly kMaxPinIds ids pass, and one more is refused
    // for the number even if it is malformed.
    if (ids.size() == kMaxPinIds)
      return unexpected("too many request ids in `" + std::string(name) + "`: at most " +
                        std::to_string(kMaxPinIds) + " at once");
    auto id = runtime::RequestId::parse(text.substr(0, comma));
    if (!id)
      return unexpected(invalid(name, "a comma-separated list of request ids (at most " +
                                          std::to_string(kMaxPinIds) + ")"));
    ids.push_back(*id);
    if (comma == std::string_view::npos) return ids;
    text = text.substr(comma + 1);
  }
}

std::optional<std::size_t> parse_limit(std::string_view text) {
  std::size_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text such as "10x". Empty text, a sign and a value too large
  // for size_t are reported through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v < 1 || v > kMaxPinListLimit) return std::nullopt;
  return v;
}

void append_time_or_null(std::string& out, const std::optional<runtime::Time>& time) {
  if (time) {
    out += "\"" + common::rfc3339_utc_ms(*time) + "\"";
  } else {
    out += "null";
  }
}

// Seconds with at most three decimals, as a JSON number: "3.25", "0", "12.007".
void append_seconds(std::string& out, double seconds) {
  // Written as a negation because every comparison with NaN is false; casting NaN or a negative
  // value to the unsigned type below would be undefined.
  if (!(seconds > 0)) seconds = 0;  // also NaN
  // Rounding happens before the split, so a carry reaches the whole seconds: 1.9996 becomes 2000
  // ms and prints as "2", not "1.1000".
  const auto ms = static_cast<std::uint64_t>(seconds * 1000 + 0.5);
  out += std::to_string(ms / 1000);
  std::uint64_t frac = ms % 1000;
  if (frac == 0) return;
  std::string digits = std::to_string(frac);
  // Puts back the zeros that to_string drops: 12.007 leaves 7, which must become "007" or it would
  // read as 12.7. Trailing zeros then go, so 250 ends as "25"; frac is not 0 here, so the trimming
  // stops at a digit.
  digits.insert(0, 3 - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

// An empty query gives the default filter. Parameters may come in any order, but each at most
// once.
common::Result<runtime::PinFilter, std::string> parse_pin_list_query(std::string_view query) {
  runtime::PinFilter filter;
  filter.limit = kDefaultPinListLimit;
  bool seen_status = false, seen_limit = false;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Moves past the pair before it is looked at, so that skipping an empty one, as in "a&&b",
    // still makes progress.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Decoding comes after the splits at '&' and '=', so an encoded "%26" or "%3D" stays part of
    // the value.
    const std::string name = percent_decode(pair.substr(0, eq), true);
    const std::string value =
        percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);

    bool repeated = false;
    if (name == "status") {
      repeated = std::exchange(seen_status, true);
      if (!repeated) {
        auto states = parse_states(value);
        if (!states)
          return unexpected(invalid(name,
                                    "a comma-separated list of queued, pinning, pinned, "
                                    "failed, removed"));
        filter.states = std::move(*states);
      }
    } else if (name == "id") {
      repeated = filter.pin_id.has_value();
      if (!repeated) {
        // Percent-decoding can yield arbitrary bytes, such as a lone 0xFF, so the decoded value is
        // checked and not the raw query.
        if (value.empty() || !common::is_valid_utf8(value))
          return unexpected(invalid(name, "a pin id"));
        filter.pin_id = value;
      }
    } else if (name == "request_id") {
      // A parsed list is never empty, so ids in the filter mean that the parameter was seen
      // before.
      repeated = !filter.request_ids.empty();
      if (!repeated) {
        auto ids = parse_request_ids(name, value);
        if (!ids) return unexpected(std::move(ids).error());
        filter.request_ids = std::move(*ids);
        // Every pin asked for, unless a limit says otherwise.
        if (!seen_limit) filter.limit = kMaxPinIds;
      }
    } else if (name == "limit") {
      // Needs its own flag, because filter.limit holds a value from the start and cannot show
      // whether one was given.
      repeated = std::exchange(seen_limit, true);
      if (!repeated) {
        auto limit = parse_limit(value);
        if (!limit)
          return unexpected(
              invalid(name, "an integer from 1 to " + std::to_string(kMaxPinListLimit)));
        // Also replaces the kMaxPinIds set by an earlier request_id, so an explicit limit wins in
        // either order.
        filter.limit = *limit;
      }
    } else if (name == "before") {
      repeated = filter.before.has_value();
      if (!repeated) {
        filter.before = common::parse_rfc3339(value);
        if (!filter.before)
          return unexpected(invalid(name, "an RFC 3339 time such as 2024-05-01T12:00:00Z"));
      }
    } else {
      std::string shown;
      common::append_json_string(shown, name);  // quoted, so that any name reads back unambiguously
      return unexpected("unknown parameter " + shown + ": expected " + std::string(kParameters));
    }
    // The second value is never parsed, so a malformed repeat is reported as a repeat.
    if (repeated) return unexpected("parameter `" + name + "` is given twice");
  }
  return filter;
}

// Every key is written for every pin; times or progress that are not set become null, so readers
// need not test for missing keys.
std::string pin_json(const runtime::PinRecord& pin) {
  std::string out = "{\"request_id\":\"" + pin.request_id.to_string() + "\",\"id\":";
  common::append_json_string(out, pin.pin.pin_id);
  out += ",\"path\":";
  common::append_json_string(out, runtime::pin_path(pin.pin.bucket, pin.pin.object));
  out += ",\"pubkey\":";
  common::append_json_string(out, pin.pin.pubkey);
  out += ",\"status\":\"";
  // Goes in unescaped, so state names must stay free of quotes and backslashes; the same holds for
  // the report and the phase.
  out += runtime::to_string(pin.state);
  out += "\",\"created\":\"" + common::rfc3339_utc_ms(pin.created);
  out += "\",\"updated\":\"" + common::rfc3339_utc_ms(pin.updated);
  out += "\",\"runs\":" + std::to_string(pin.runs);
  out += ",\"error\":";
  common::append_json_string(out, pin.error);
  out += ",\"file_id\":";
  common::append_json_string(out, pin.file_id);
  out += ",\"leafs\":" + std::to_string(pin.leafs);
  out += ",\"report\":\"";
  out += runtime::to_string(pin.report);
  out += "\",\"next_attempt\":";
  append_time_or_null(out, pin.next_attempt);
  out += ",\"progress\":";
  if (pin.progress) {
    out += "{\"phase\":\"";
    out += common::to_string(pin.progress->phase);
    out += "\",\"done\":" + std::to_string(pin.progress->done);
    out += ",\"found\":" + std::to_string(pin.progress->found);
    out += ",\"seconds\":";
    append_seconds(out, pin.progress->seconds);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"checked\":";
  append_time_or_null(out, pin.checked);
  out += "}";
  return out;
}

std::string pin_page_json(const runtime::PinPage& page) {
  // The count is the page's own field and not the number of results written below, so the two can
  // differ.
  std::string out = "{\"count\":" + std::to_string(page.count) + ",\"results\":[";
  for (std::size_t i = 0; i < page.results.size(); ++i) {
    if (i > 0) out += ',';
    out += pin_json(page.results[i]);
  }
  out += "]}";
  return out;
}

std::string error_json(std::string_view message) {
  std::string out = "{\"error\":";
  // Escaping is needed even for the messages made here: an unknown parameter's name already stands
  // in quotes inside the text.
  common::append_json_string(out, message);
  out += '}';
  return out;
}

}  // namespace engine
