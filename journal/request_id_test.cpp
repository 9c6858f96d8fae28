/*
 * Tests the text and byte forms of request ids, their growth under an uneven clock, and the lower
 * bound for a given time. Fixed seeds make the generated ids repeatable, except where two
 * generators seeded by the system must differ.
 */
#include "journal/request_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace journal {
namespace {

TEST(RequestId, CanonicalTextRoundTrips) {
  RequestIdGenerator gen(7);
  const RequestId id = gen.next(1'700'000'000'123);
  const std::string text = id.to_string();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[8], '-');
  EXPECT_EQ(text[14], '7') << "version 7: " << text;
  // Position 19 is the high digit of byte 8; with its top bits fixed to 10 it can only be 8, 9, a
  // or b.
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << "variant 10: " << text;
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
  EXPECT_EQ(RequestId::parse(text), id);
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(RequestId::parse(upper), id);
  EXPECT_EQ(id.unix_ms(), 1'700'000'000'123);
  EXPECT_EQ(RequestId::from_bytes(id.bytes()), id);

  // The second and third entries are one character short and one too long. The later ones have 36
  // characters, so they pass the length check and must fail on a single character.
  const std::string bad[] = {"",
                             text.substr(1),
                             text + "0",
                             "0" + text.substr(1, 7) + "x" + text.substr(9),
                             text.substr(0, 8) + "0" + text.substr(9),  // dash replaced
                             "{" + text.substr(1, 34) + "}",
                             "018bcfe5-6a3b-7000-8000-00000000000g"};
  for (const auto& t : bad) EXPECT_FALSE(RequestId::parse(t)) << t;
  EXPECT_FALSE(RequestId::from_bytes(std::vector<std::uint8_t>(15)));
}

TEST(RequestId, OnlyGrowEvenWhenTheClockStandsStillOrGoesBack) {
  RequestIdGenerator gen(1);
  // Time runs, stands still for many ids, and jumps back.
  std::vector<std::int64_t> clock;
  // Integer division gives 1000 ids at each of 1'000'000, 1'000'001 and 1'000'002.
  for (int i = 0; i < 3000; ++i) clock.push_back(1'000'000 + i / 1000);
  for (int i = 0; i < 100; ++i) clock.push_back(500'000);
  clock.push_back(2'000'000);
  // The all-zero id and the empty text sort below the first generated id, so the loop needs no
  // special case.
  RequestId previous;
  std::string previous_text;
  std::set<RequestId> seen;
  for (std::int64_t ms : clock) {
    const RequestId id = gen.next(ms);
    EXPECT_LT(previous, id);
    EXPECT_LT(previous_text, id.to_string());  // text sorts like the bytes
    // When the clock drops to 500'000 the ids keep 1'000'002, so the time may be ahead of the
    // clock but not behind it.
    EXPECT_GE(id.unix_ms(), std::min<std::int64_t>(ms, 1'000'002));
    seen.insert(id);
    previous = id;
    previous_text = id.to_string();
  }
  EXPECT_EQ(seen.size(), clock.size());
  EXPECT_EQ(previous.unix_ms(), 2'000'000);

  // Two generators (two runs of the node) never agree, even at the same millisecond.
  RequestIdGenerator a, b;
  // The time is equal, so only the random bits can tell these ids apart.
  EXPECT_NE(a.next(5), b.next(5));
}

TEST(RequestId, LowestAtBoundsEveryIdOfThatTimeAndLater) {
  RequestIdGenerator gen(3);
  // The times must ascend: a smaller one would make the generator keep its earlier time, and the
  // id would not lie below lowest_at(ms + 1).
  for (std::int64_t ms : {0LL, 1LL, 1'700'000'000'000LL}) {
    const RequestId id = gen.next(ms);
    EXPECT_LE(RequestId::lowest_at(ms), id);
    EXPECT_LT(RequestId::lowest_at(ms), RequestId::lowest_at(ms + 1));
    EXPECT_GT(RequestId::lowest_at(ms + 1), id);
    EXPECT_EQ(RequestId::lowest_at(ms).unix_ms(), ms);
  }
  // Negative times are clamped to 0.
  EXPECT_EQ(RequestId::lowest_at(-5).unix_ms(), 0);
}

}  // namespace
}  // namespace journal
