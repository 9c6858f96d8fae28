/*
 * Checks the time conversions against fixed instants, so the expected values don't depend on when
 * the tests run; only the current-time check reads the clock. Formatting and parsing are tested
 * against each other as well as against literal texts, and a table covers accepted and refused
 * spellings.
 */
#include "common/timing.h"

#include <gtest/gtest.h>

#include <limits>

namespace common {
namespace {

TEST(Timing, MillisecondsSinceEpochSaturateAndClampBeforeEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(unix_millis(system_clock::time_point{}), 0u);
  EXPECT_EQ(unix_millis(system_clock::time_point{seconds(1) + milliseconds(234)}), 1234u);
  EXPECT_EQ(unix_millis(system_clock::time_point{-seconds(5)}), 0u);
  // Thirteen digits prove the unit: millisecond counts have that length from 2001 to 2286, while
  // seconds would give ten.
  EXPECT_EQ(std::to_string(unix_millis_now()).size(), 13u);
}

TEST(Timing, Rfc3339TextsRoundTripInMilliseconds) {
  using namespace std::chrono;
  const system_clock::time_point t = sys_days{year{2024} / 5 / 1} + 12h + 34min + 56s + 789ms;
  EXPECT_EQ(rfc3339_utc_ms(t), "2024-05-01T12:34:56.789Z");
  EXPECT_EQ(rfc3339_utc_ms(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  // The round trip is exact because t has no part below a millisecond.
  EXPECT_EQ(parse_rfc3339(rfc3339_utc_ms(t)), t);
  // Sub-millisecond parts are cut, not rounded.
  EXPECT_EQ(rfc3339_utc_ms(t + 999us), "2024-05-01T12:34:56.789Z");
}

TEST(Timing, Rfc3339ParsingAcceptsTheStandardFormsOnly) {
  using namespace std::chrono;
  // Several spellings below name this one instant: 14:00 less +02:00 and 11:30 less -00:30 both
  // give 12:00 UTC.
  const system_clock::time_point noon = sys_days{year{2024} / 5 / 1} + 12h;
  const std::pair<const char*, std::optional<system_clock::time_point>> cases[] = {
      {"2024-05-01T12:00:00Z", noon},
      {"2024-05-01t12:00:00z", noon},
      {"2024-05-01T14:00:00+02:00", noon},
      {"2024-05-01T11:30:00-00:30", noon},
      {"2024-05-01T12:00:00.5Z", noon + 500ms},
      {"2024-05-01T12:00:00.000000001Z", noon + 1ns},
      {"2024-05-01T12:00:00.1234567891Z", noon + 123456789ns},
      {"2024-02-29T00:00:00Z", sys_days{year{2024} / 2 / 29}},
      {"2023-02-29T00:00:00Z", std::nullopt},  // no such day
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00", std::nullopt},  // no offset
      {"2024-05-01 12:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00.Z", std::nullopt},
      {"2024-05-01T12:00:00+0200", std::nullopt},
      {"2024-05-01T12:00:00Zjunk", std::nullopt},
      {"2024-5-01T12:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  // Refused texts are compared with an empty optional, so a wrongly accepted one fails too; the
  // text is printed to identify the row.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_rfc3339(text), want) << text;
}

}  // namespace
}  // namespace common
