/*
 * Feeds JSON text to the parsers and compares what the views and lines make of it, without a node
 * or a terminal. pin_json builds a pin object, pin() parses it into a PinView, and the tests pass
 * that view on to the formatting functions. Expected strings are mostly written out in full, so a
 * change of spacing or wording shows up here.
 */
#include "client/pin_view.h"

#include <gtest/gtest.h>

namespace client {
namespace {

using namespace std::chrono_literals;

// A pin as the node shows it, with `status`, `progress` and `next_attempt` as given.
std::string pin_json(std::string status, std::string progress = "null",
                     std::string next_attempt = "null", std::string error = "") {
  // `progress` and `next_attempt` are pasted in as raw JSON, so a string needs its own quotes.
  // `error` goes between quotes already present and must be escaped for JSON by the caller. Only a
  // pinned pin gets a file id.
  return R"({"request_id":"0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a","id":"7","path":"photos/2024",)"
         R"("pubkey":"QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn","status":")" +
         status +
         R"(","created":"2026-12-16T14:00:00.123Z","updated":"2026-12-16T14:00:01.250Z",)"
         R"("runs":1,"error":")" +
         error + R"(","file_id":")" + std::string(status == "pinned" ? "95RvaS5a" : "") +
         R"(","leafs":3,"report":"none","next_attempt":)" + next_attempt + R"(,"progress":)" +
         progress + R"(,"checked":null})";
}

// 120 of 400 is 30 percent, which fills 6 of the bar's 20 cells.
constexpr const char* kWalking = R"({"phase":"walking","done":120,"found":400,"seconds":3.25})";

// A failed parse is recorded as a test failure and yields an empty view, so the error case is
// never dereferenced.
PinView pin(std::string status, std::string progress = "null", std::string next = "null",
            std::string error = "") {
  auto p = parse_pin(pin_json(status, progress, next, error));
  EXPECT_TRUE(p) << p.error();
  return p ? *p : PinView{};
}

TEST(PinView, ReadsThePinAndItsProgress) {
  PinView p = pin("pinning", kWalking);
  EXPECT_EQ(p.request_id, "0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a");
  EXPECT_EQ(p.path, "photos/2024");
  ASSERT_TRUE(p.progress);
  EXPECT_EQ(p.progress->phase, "walking");
  EXPECT_EQ(p.progress->done, 120u);
  EXPECT_EQ(p.progress->found, 400u);
  EXPECT_DOUBLE_EQ(p.progress->seconds, 3.25);
  // The key is present here but null, which has to read the same as absent.
  EXPECT_FALSE(p.checked);
  // A node without progress reporting leaves the keys out.
  auto old = parse_pin(R"({"request_id":"r","status":"pinning","next_attempt":null})");
  ASSERT_TRUE(old) << old.error();
  EXPECT_FALSE(old->progress);
  EXPECT_EQ(phase_of(*old), "pinning");

  // In turn: no text, not an object, no request id, no status, and an object cut short.
  for (const char* bad : {"", "[]", R"({"status":"queued"})", "{\"request_id\":\"r\"}", "{"})
    EXPECT_FALSE(parse_pin(bad)) << bad;
  // The count of 5 beside one result shows that `count` is taken from the reply, not from the
  // number of pins read.
  auto page = parse_page(R"({"count":5,"results":[)" + pin_json("queued") + "]}");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->count, 5u);
  EXPECT_EQ(page->pins.size(), 1u);
  EXPECT_FALSE(parse_page(R"({"count":5})"));
}

TEST(PinView, PhaseOfEachState) {
  // A pin with the phase and the finality expected of it.
  struct Case {
    PinView pin;
    std::string phase;
    bool final;
  };
  const Case cases[] = {
      {pin("queued"), "queued", false},
      {pin("pinning", R"({"phase":"publishing","done":0,"found":0,"seconds":0.5})"), "publishing",
       false},
      {pin("pinning", kWalking), "walking", false},
      {pin("pinning", R"({"phase":"recording","done":400,"found":400,"seconds":9})"), "recording",
       false},
      {pin("pinning", "null", "\"2026-12-16T14:00:02.000Z\"", "boom"), "waiting to retry", false},
      {pin("pinned"), "pinned", true},
      {pin("failed"), "failed", true},
      {pin("removed"), "removed", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(phase_of(c.pin), c.phase);
    EXPECT_EQ(is_final(c.pin), c.final) << c.phase;
  }
}

TEST(PinView, LiveLineFitsTheTerminalAndShowsTheWalk) {
  const PinView walking = pin("pinning", kWalking);
  // The phase is padded to 18 columns, then come the bar, the counts and the time, each two spaces
  // apart.
  EXPECT_EQ(live_line(walking, 7s, 80),
            "walking           [######..............]  120/400 objects  0:07");
  // Never as wide as the terminal: a line that wraps cannot be redrawn in place.
  EXPECT_EQ(live_line(walking, 7s, 21), "walking           [#");
  // 3723 s is 1 h, 2 min and 3 s. A pinned pin shows its file id in place of the bar.
  EXPECT_EQ(live_line(pin("pinned"), 3723s, 80), "pinned            95RvaS5a  1:02:03");
  // The error of the last attempt comes from the stack: its control characters are not sent to
  // the terminal.
  const PinView waiting =
      pin("pinning", "null", "\"2026-12-16T14:00:02.000Z\"", "stack said \\u001b[2Jno");
  // The JSON escape becomes a single ESC byte, which turns into one '?', while the harmless rest
  // of the sequence stays. The width of 200 keeps the cut out of this check.
  EXPECT_EQ(live_line(waiting, 2s, 200), "waiting to retry  0:02  last attempt: stack said ?[2Jno");
  // A cut counts columns, not bytes, and never splits a UTF-8 sequence.
  const PinView utf8 = pin("pinning", "null", "\"t\"", "caf\u00e9s");
  // Width 43 leaves 42 columns: 18 for the phase, 4 for the time, 16 for the label with its spaces
  // and 4 for the text up to "é". One column less drops the whole two-byte letter.
  EXPECT_EQ(live_line(utf8, 0s, 43), "waiting to retry  0:00  last attempt: caf\u00e9");
  EXPECT_EQ(live_line(utf8, 0s, 42), "waiting to retry  0:00  last attempt: caf");
}

TEST(PinView, PlainLines) {
  EXPECT_EQ(plain_line(pin("queued"), 0s), "0:00 queued");
  EXPECT_EQ(plain_line(pin("pinning", kWalking), 65s), "1:05 walking 120/400 objects");
  // The next attempt is just "t" because only its presence matters to the phase; its text is not
  // read as a time.
  EXPECT_EQ(plain_line(pin("pinning", "null", "\"t\"", "timed out"), 2s),
            "0:02 waiting to retry: timed out");
  EXPECT_EQ(plain_line(pin("pinned"), 3s), "0:03 pinned 95RvaS5a");
  // No next attempt is set, so the error is shown here because the pin failed.
  EXPECT_EQ(plain_line(pin("failed", "null", "null", "not a file"), 3s), "0:03 failed: not a file");
}

TEST(PinView, Tables) {
  const std::string one = pin_table(pin("pinning", kWalking));
  EXPECT_NE(one.find("request id    0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a\n"), std::string::npos)
      << one;
  // 3.25 is exact in binary, so printing one decimal rounds the tie to the even digit and gives
  // 3.2, not 3.3.
  EXPECT_NE(one.find("progress      walking, 120/400 objects, 3.2 s into the run\n"),
            std::string::npos)
      << one;
  // A null "checked" must leave out the whole row, not print an empty one.
  EXPECT_EQ(one.find("checked"), std::string::npos) << one;

  auto page = parse_page(R"({"count":3,"results":[)" + pin_json("pinning", kWalking) + "," +
                         pin_json("failed") + "]}");
  ASSERT_TRUE(page) << page.error();
  // The STATUS column is as wide as "walking 120/400 objects", 23 columns, plus a gap of two, and
  // "failed" is padded to match. The last line appears because the count of 3 exceeds the two pins
  // on the page.
  EXPECT_EQ(page_table(*page),
            "REQUEST ID                            ID  STATUS                   UPDATED            "
            "       PATH\n"
            "0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a  7   walking 120/400 objects  "
            "2026-12-16T14:00:01.250Z  photos/2024\n"
            "0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a  7   failed                   "
            "2026-12-16T14:00:01.250Z  photos/2024\n"
            "2 of 3 pins\n");
  EXPECT_EQ(page_table(PageView{}), "no pins\n");
}

TEST(PinView, ErrorOfAReply) {
  // The four replies go through the fallbacks in order: the JSON error, a body that is not JSON,
  // and the bare status for an empty body. The last one shows the final newline removed and the
  // ESC byte replaced.
  EXPECT_EQ(reply_error(404, R"({"error":"no pin with this request id"})"),
            "no pin with this request id");
  EXPECT_EQ(reply_error(400, "The request parameter requires an ID"),
            "The request parameter requires an ID");
  EXPECT_EQ(reply_error(500, ""), "HTTP 500");
  EXPECT_EQ(reply_error(503, "busy\x1b[31m\n"), "busy?[31m");
}

}  // namespace
}  // namespace client
