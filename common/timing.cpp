/*
 * Converts system clock times to Unix milliseconds, and to and from RFC 3339 text. Values outside
 * the target's range are clamped to its nearest end instead of overflowing. The parser checks the
 * fixed-position fields first, then moves an index over the optional fraction and the offset, and
 * accepts the text only if that index ends exactly at its end.
 */
#include "common/timing.h"

#include <cstdio>
#include <limits>

namespace common {

std::uint64_t unix_millis(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  // Whole seconds and the remainder are converted apart: 1.234 s gives 1 and 234, then 1 * 1000 +
  // 234 = 1234.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  auto sub_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(since - std::chrono::seconds(secs))
          .count();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t s = static_cast<std::uint64_t>(secs);
  // Both limits are tested before the arithmetic, because unsigned overflow would wrap round to a
  // small, wrong time.
  if (s > kMax / 1000) return kMax;
  std::uint64_t ms = s * 1000;
  if (ms > kMax - static_cast<std::uint64_t>(sub_ms)) return kMax;
  return ms + static_cast<std::uint64_t>(sub_ms);
}

std::uint64_t unix_millis_now() {
  return unix_millis(std::chrono::system_clock::now());
}

}  // namespace common

namespace common {

namespace {

// The value of `n` decimal digits at text[pos], or -1.
int digits(std::string_view text, std::size_t pos, std::size_t n) {
  // No sign is accepted, so -1 cannot be mistaken for a parsed value. Callers ask for at most four
  // digits, which an int holds easily.
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string rfc3339_utc_ms(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps times before 1970 right: -1 ms falls on day -1 at
  // 23:59:59.999, where truncation would give day 0 and a negative time of day.
  const auto ms = floor<milliseconds>(t.time_since_epoch());
  auto days = floor<std::chrono::days>(ms);
  const year_month_day first{year{0} / 1 / 1};
  const year_month_day last{year{9999} / 12 / 31};
  if (days < sys_days{first}.time_since_epoch()) return "0000-01-01T00:00:00.000Z";
  if (days > sys_days{last}.time_since_epoch()) return "9999-12-31T23:59:59.999Z";
  const year_month_day ymd{sys_days{days}};
  const hh_mm_ss<milliseconds> hms{ms - days};
  // With the year held to four digits the text is 24 characters, so it fits and n is its full
  // length.
  char out[32];
  const int n = std::snprintf(
      out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return std::string(out, static_cast<std::size_t>(n));
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  // "YYYY-MM-DDTHH:MM:SS" is 19 characters.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  if (text[10] != 'T' && text[10] != 't') return std::nullopt;
  const int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  const int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  // Must come before the casts to unsigned below, which would turn -1 into a huge month or day.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0) return std::nullopt;
  const year_month_day ymd{year{y} / month{static_cast<unsigned>(mo)} /
                           day{static_cast<unsigned>(d)}};
  // A leap second (60) is accepted as RFC 3339 allows it; it counts as the next second.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;

  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t ns = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are still checked and skipped but add nothing, so ns stays below one
      // second however long the fraction is.
      if (pos - start < 9) ns = ns * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and eight more zeros make 500000000.
    for (std::size_t n = pos - start; n < 9; ++n) ns *= 10;
    fraction = nanoseconds(ns);
  }
  if (pos >= text.size()) return std::nullopt;
  minutes offset{0};
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
    // The test of text[pos + 3] relies on the ones before it: om is only non-negative if the text
    // reaches beyond that position.
    if (oh < 0 || om < 0 || text[pos + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // The offset is how far local time is ahead of UTC, so it is subtracted: 14:00 at +02:00 is
  // 12:00. Whole seconds hold any four-digit year, so the range can be checked before converting
  // to the finer clock unit.
  const sys_seconds utc = sys_days{ymd} + hours(h) + minutes(mi) + seconds(s) - offset;
  // The clock holds about 292 years either side of 1970: a time beyond that (any year can be
  // written) is its first or last instant rather than an overflow into some other time.
  constexpr sys_seconds kFirst = time_point_cast<seconds>(system_clock::time_point::min()) + 1s;
  // The spare second leaves room for the fraction added at the end, which is always shorter than
  // that.
  constexpr sys_seconds kLast = time_point_cast<seconds>(system_clock::time_point::max()) - 1s;
  if (utc < kFirst) return system_clock::time_point::min();
  if (utc > kLast) return system_clock::time_point::max();
  return time_point_cast<system_clock::duration>(utc) + fraction;
}

}  // namespace common
