/*
 * Checks the pin status API in two layers. The parser and the JSON writers are called directly,
 * with whole texts compared where key order or number form matters. The endpoints are then run on
 * an io_context against a listener whose background work is off, so a pin posted by a test is
 * still queued when it is read back. A test clock that moves one second after each pin gives every
 * pin its own creation time, and the list order and the `before` pages rest on that.
 */
#include "engine/pin_status.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "common/timing.h"
#include "engine/endpoints.h"
#include "engine/status_endpoints.h"
#include "metrics/exposition.h"
#include "runtime/test_support.h"
#include "test_support/temp_dir.h"

namespace engine {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using runtime::PinState;
using runtime::testing::run;

// The + of the offset is sent as %2B, and 14:00 at +02:00 must come out as 12:00Z. The & at the
// end is an empty pair and no error.
TEST(PinListQuery, ReadsEveryParameter) {
  auto all = parse_pin_list_query("");
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(all->states.empty());
  EXPECT_FALSE(all->pin_id);
  EXPECT_FALSE(all->before);
  EXPECT_EQ(all->limit, 10u);

  auto f = parse_pin_list_query(
      "status=queued,pinning&id=my%20pin&limit=1000&before=2024-05-01T14:00:00%2B02:00&");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->states, (std::vector<PinState>{PinState::queued, PinState::pinning}));
  EXPECT_EQ(f->pin_id, "my pin");
  EXPECT_EQ(f->limit, 1000u);
  EXPECT_EQ(f->before, common::parse_rfc3339("2024-05-01T12:00:00Z"));
  EXPECT_EQ(parse_pin_list_query("limit=1")->limit, 1u);
  EXPECT_EQ(parse_pin_list_query("status=failed")->states, std::vector<PinState>{PinState::failed});
  EXPECT_EQ(parse_pin_list_query("status=removed")->states,
            std::vector<PinState>{PinState::removed});
}

// The comma may arrive encoded as %2C and still separates two ids. Upper case hex is accepted and
// printed back in lower case.
TEST(PinListQuery, ReadsUpToAHundredRequestIds) {
  const std::string a = "0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a";
  const std::string b = "0190A6F1-8F4C-7B2E-9A1D-3C5E7F9B1D2B";
  auto two = parse_pin_list_query("request_id=" + a + "%2C" + b);
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->request_ids.size(), 2u);
  EXPECT_EQ(two->request_ids[0].to_string(), a);
  EXPECT_EQ(two->request_ids[1].to_string(), "0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2b");
  // Every pin asked for, unless a limit says otherwise, in either order.
  EXPECT_EQ(two->limit, kMaxPinIds);
  EXPECT_EQ(parse_pin_list_query("limit=1&request_id=" + a)->limit, 1u);
  EXPECT_EQ(parse_pin_list_query("request_id=" + a + "&limit=1")->limit, 1u);

  // The same id a hundred times over: repeats are neither refused nor merged, so the bound counts
  // the ids given, not the distinct ones. One more makes 101 and fails.
  std::string ids = a;
  for (std::size_t i = 1; i < kMaxPinIds; ++i) ids += "," + a;
  auto hundred = parse_pin_list_query("request_id=" + ids);
  ASSERT_TRUE(hundred) << hundred.error();
  EXPECT_EQ(hundred->request_ids.size(), kMaxPinIds);
  auto too_many = parse_pin_list_query("request_id=" + ids + "," + a);
  ASSERT_FALSE(too_many);
  EXPECT_NE(too_many.error().find("at most 100"), std::string::npos) << too_many.error();
  EXPECT_NE(too_many.error().find("`request_id`"), std::string::npos) << too_many.error();
}

// Each error must contain the quoted name: backticks for a parameter the parser knows, double
// quotes for one it does not. In the repeated cases each value is valid alone, so only the
// repetition can fail them.
TEST(PinListQuery, NamesTheParameterThatIsWrong) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"limit=0", "`limit`"},
      {"limit=1001", "`limit`"},
      {"limit=ten", "`limit`"},
      {"limit=", "`limit`"},
      {"limit=-1", "`limit`"},
      {"status=done", "`status`"},
      {"status=queued,", "`status`"},
      {"status=", "`status`"},
      {"id=", "`id`"},
      {"id=%FF", "`id`"},
      {"before=yesterday", "`before`"},
      {"before=2024-05-01", "`before`"},
      {"limit=1&limit=2", "`limit`"},
      {"status=queued&status=failed", "`status`"},
      {"request_id=", "`request_id`"},
      {"request_id=0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a,", "`request_id`"},
      {"request_id=0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2", "`request_id`"},
      {"request_id=7", "`request_id`"},
      {"request_id=0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a&request_id=0190a6f1-8f4c-7b2e-9a1d-"
       "3c5e7f9b1d2a",
       "`request_id`"},
      {"sort=asc", "\"sort\""},
      {"status[]=queued", "\"status[]\""},
  };
  for (const auto& [query, name] : cases) {
    auto f = parse_pin_list_query(query);
    // Must be an ASSERT, since the next line reads error(), which a successful result does not
    // have.
    ASSERT_FALSE(f) << query;
    EXPECT_NE(f.error().find(name), std::string::npos) << query << ": " << f.error();
  }
}

// The base that the JSON tests copy and change. The 1250 ms between created and updated show up as
// 12:00:01.250Z. next_attempt, progress and checked stay unset and so print as null.
runtime::PinRecord record() {
  runtime::PinRecord r;
  r.request_id = runtime::RequestId::parse("0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a").value();
  r.pin = {"7", "photos", "2024", "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn"};
  r.created = common::parse_rfc3339("2024-05-01T12:00:00Z").value();
  r.updated = r.created + 1250ms;
  r.state = PinState::pinned;
  r.runs = 1;
  r.file_id = "5r4file";
  r.leafs = 3;
  r.report = runtime::ReportState::sent;
  return r;
}

TEST(PinStatusJson, IsCompactWithItsKeysInOrder) {
  // Compared as raw text, because parsing would hide a changed key order or added white space.
  const std::string one =
      R"({"request_id":"0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a","id":"7","path":"photos/2024",)"
      R"("pubkey":"QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn","status":"pinned",)"
      R"("created":"2024-05-01T12:00:00.000Z","updated":"2024-05-01T12:00:01.250Z","runs":1,)"
      R"("error":"","file_id":"5r4file","leafs":3,"report":"sent","next_attempt":null,)"
      R"("progress":null,"checked":null})";
  EXPECT_EQ(pin_json(record()), one);
  // The count is that of the page record, 42 here with two results: it is written as given and not
  // taken from the number of results.
  EXPECT_EQ(pin_page_json({42, {record(), record()}}),
            R"({"count":42,"results":[)" + one + "," + one + "]}");
  EXPECT_EQ(pin_page_json({}), R"({"count":0,"results":[]})");

  // Texts that are not UTF-8 (a raw path, a stack's message) still give valid UTF-8 JSON.
  runtime::PinRecord odd = record();
  // Each stray byte becomes U+FFFD, the bytes EF BF BD, while the quote beside it is escaped and
  // survives the round trip.
  odd.pin.object = "a\xff\"b";
  odd.state = PinState::failed;
  odd.error = "err: (NotFound, \x80 not valid file or dir)";
  const json::object o = json::parse(pin_json(odd)).as_object();
  EXPECT_EQ(o.at("path"), "photos/a\xEF\xBF\xBD\"b");
  EXPECT_EQ(o.at("status"), "failed");
  EXPECT_EQ(o.at("error"), "err: (NotFound, \xEF\xBF\xBD not valid file or dir)");
  EXPECT_EQ(error_json("no \"pin\""), R"({"error":"no \"pin\""})");

  // A pin waiting for its next attempt says when it is due; a report refused for good says so.
  runtime::PinRecord waiting = record();
  waiting.state = PinState::pinning;
  // 1.250 s plus 750 ms is 2.000 s, which also shows that the three decimals are kept when they
  // are zero.
  waiting.next_attempt = waiting.updated + 750ms;
  waiting.report = runtime::ReportState::rejected;
  const json::object w = json::parse(pin_json(waiting)).as_object();
  EXPECT_EQ(w.at("next_attempt"), "2024-05-01T12:00:02.000Z");
  EXPECT_EQ(w.at("report"), "rejected");

  // A pin whose record was last found on the stack says when.
  runtime::PinRecord checked = record();
  checked.checked = checked.updated + 3600s;
  EXPECT_EQ(json::parse(pin_json(checked)).as_object().at("checked"), "2024-05-01T13:00:01.250Z");
}

TEST(PinStatusJson, ProgressOfARunningAttempt) {
  runtime::PinRecord running = record();
  running.state = PinState::pinning;
  // Seconds as a number of at most three decimals, rounded; no trailing zeros.
  const std::pair<double, std::string_view> cases[] = {
      {3.25, "3.25"}, {0.0, "0"},  {12.0071, "12.007"},  {0.0004, "0"},
      {1.9996, "2"},  {-1.0, "0"}, {86400.5, "86400.5"},
  };
  for (const auto& [seconds, text] : cases) {
    running.progress = common::PinProgressSnapshot{common::PinPhase::walking, 120, 400, seconds};
    const std::string out = pin_json(running);
    EXPECT_NE(out.find(R"("next_attempt":null,"progress":{"phase":"walking","done":120,)"
                       R"("found":400,"seconds":)" +
                       std::string(text) + R"(},"checked":null})"),
              std::string::npos)
        << out;
    EXPECT_NO_THROW(json::parse(out)) << out;
  }
  // Zero counts still give a progress object: null stands for no attempt, not for an attempt that
  // has done nothing yet.
  for (auto phase : {common::PinPhase::publishing, common::PinPhase::recording}) {
    running.progress = common::PinProgressSnapshot{phase, 0, 0, 1};
    const json::value v = json::parse(pin_json(running));
    EXPECT_EQ(v.as_object().at("progress").as_object().at("phase").as_string(),
              common::to_string(phase));
  }
}

class StatusEndpointsTest : public ::testing::Test {
 protected:
  // The journal's clock reads now_ through this, so a test moves time by changing the member. now_
  // has its value before this body runs, and handle_, declared last, is destroyed before ctx_ and
  // now_.
  StatusEndpointsTest() {
    common::Config config;
    config.support_cyfs = true;
    runtime::ListenerOptions options;
    options.background = false;
    options.stack.client.endpoint = "http://127.0.0.1:1";
    journal::Options journal_options;
    journal_options.clock = [this] { return now_; };
    options.journal = journal::Journal::open(std::move(journal_options)).value();
    handle_ = run(ctx_, runtime::ListenerHandle::create(config, options)).value();
  }
  // POSTs a pin and gives the request id of its Location.
  std::string pin(const std::string& object, const std::string& id) {
    // The id goes into the query unescaped, so tests must pass plain text without & or %.
    Reply r = run(ctx_, pin_endpoint(*handle_, handle_->config(), object, "id=" + id));
    EXPECT_EQ(r.status, 200u);
    // Moved after the pin is made, so the first pin is created at 12:00:00 and the next at
    // 12:00:01. Without this step pins would share a creation time, and neither newest first nor
    // `before` could tell them apart.
    now_ += 1s;
    return r.fields.at(0).value.substr(std::string_view("/pins/").size());
  }
  Reply get(std::string_view id) { return run(ctx_, pin_status_endpoint(*handle_, id)); }
  Reply list(std::string_view query) { return run(ctx_, pin_list_endpoint(*handle_, query)); }
  // The "id" of every pin of a list reply, in order.
  static std::vector<std::string> ids(const Reply& r) {
    std::vector<std::string> out;
    // Held in a variable because the loop below refers into it; a temporary used in the loop's own
    // expression could be gone before the first round.
    const json::value page = json::parse(r.body);
    for (const auto& p : page.at("results").as_array()) out.emplace_back(p.at("id").as_string());
    return out;
  }

  journal::Time now_ = common::parse_rfc3339("2024-05-01T12:00:00Z").value();
  asio::io_context ctx_;
  std::shared_ptr<runtime::ListenerHandle> handle_;
};

// With no background work the pin has not been tried: it is queued, with 0 runs and no report.
TEST_F(StatusEndpointsTest, OnePinByItsRequestId) {
  const std::string id = pin("photos/2024", "7");
  Reply r = get(id);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, kContentTypeApplicationJson);
  const json::object o = json::parse(r.body).as_object();
  EXPECT_EQ(o.at("request_id").as_string(), id);
  EXPECT_EQ(o.at("id"), "7");
  EXPECT_EQ(o.at("path"), "photos/2024");
  EXPECT_EQ(o.at("status"), "queued");
  EXPECT_EQ(o.at("runs"), 0);
  EXPECT_EQ(o.at("report"), "none");

  // Upper case is the same id; anything else is no pin.
  std::string upper = id;
  // toupper is undefined for a negative char, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(get(upper).status, 200u);
  // A well-formed id that names no pin, a text that is no id, and an id with more path behind it
  // get the same 404 with a JSON error, not a 400 for the malformed ones.
  for (std::string_view bad :
       {std::string_view("0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a"), std::string_view("xyz"),
        std::string_view("0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a/x")}) {
    Reply missing = get(bad);
    EXPECT_EQ(missing.status, 404u) << bad;
    EXPECT_EQ(missing.content_type, kContentTypeApplicationJson) << bad;
    EXPECT_TRUE(json::parse(missing.body).as_object().at("error").is_string()) << bad;
  }
}

TEST_F(StatusEndpointsTest, ListsNewestFirstWithFiltersAndPages) {
  int n = 0;
  // Five pins, dir1 to dir5, created at seconds 0 to 4. The id b is used for two different paths,
  // so it stands for two pins that a filter on id must both find.
  for (const char* id : {"a", "b", "c", "d", "b"}) pin("dir" + std::to_string(++n), id);
  Reply all = list("");
  EXPECT_EQ(all.status, 200u);
  EXPECT_EQ(all.content_type, kContentTypeApplicationJson);
  EXPECT_EQ(json::parse(all.body).at("count"), 5);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"b", "d", "c", "b", "a"}));

  // Pages of two: "before" is the "created" of the last one seen.
  Reply first = list("limit=2");
  // The page holds seconds 4 and 3, while count stays at all five matches.
  EXPECT_EQ(ids(first), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(json::parse(first.body).at("count"), 5);
  const json::value first_page = json::parse(first.body);
  const std::string last_created(
      first_page.at("results").as_array().back().at("created").as_string());
  // `before` is exclusive: with the time of d, second 3, the next page starts at c, second 2, and
  // neither repeats d nor skips a pin.
  EXPECT_EQ(ids(list("limit=2&before=" + last_created)), (std::vector<std::string>{"c", "b"}));

  EXPECT_EQ(ids(list("id=b")), (std::vector<std::string>{"b", "b"}));
  // The filters narrow count, the limit does not: two pins match b although one is returned.
  EXPECT_EQ(json::parse(list("id=b&limit=1").body).at("count"), 2);
  EXPECT_EQ(json::parse(list("status=pinned,failed").body).at("count"), 0);
  // Filters must hold together. All five pins are queued, but none has the id zzz.
  EXPECT_EQ(json::parse(list("status=queued&id=zzz").body).at("count"), 0);

  Reply bad = list("limit=5000");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.content_type, kContentTypeApplicationJson);
  EXPECT_NE(json::parse(bad.body).at("error").as_string().find("`limit`"), std::string::npos);
}

// A `before` beyond what the clock holds (years before 1677 or after 2262) once overflowed into
// some other time; it means "before any pin" or "before now", like any other far time.
TEST_F(StatusEndpointsTest, BeforeFarOutsideTheClocksRange) {
  for (const char* id : {"a", "b", "c"}) pin("dir", id);
  // Both times lie past the end of a 64-bit nanosecond clock in April 2262, so every pin is older
  // and all three are listed.
  for (const char* far : {"9999-12-31T23:59:59.999Z", "2263-01-01T00:00:00Z"})
    EXPECT_EQ(ids(list(std::string("before=") + far)), (std::vector<std::string>{"c", "b", "a"}))
        << far;
  // The offset +23:59 puts the second time into the year before 0000 in UTC. The third misses the
  // clock's earliest time, 00:12:43.145 on that day, by a fraction of a second.
  for (const char* far :
       {"1012-05-02T12:00:00.000Z", "0000-01-01T00:00:00%2B23:59", "1677-09-21T00:12:43Z"}) {
    Reply r = list(std::string("before=") + far);
    EXPECT_EQ(r.status, 200u) << far;
    EXPECT_EQ(json::parse(r.body).at("count"), 0) << far;
  }
}

// Status reads beyond the bound on reads waiting for the journal (none here) are answered at once.
TEST(StatusEndpoints, ReadsBeyondTheBoundAreRefusedWithRetryAfter) {
  // Declared first so that the directory is removed last, after the handle and the options that
  // hold the journal.
  test_support::TempDir dir("status_reads_busy");
  journal::Options journal_options;
  journal_options.state_dir = dir.path();
  // With a bound of zero the very first read is one too many, so the test needs no crowd of
  // waiting reads.
  journal_options.max_reads_waiting = 0;
  runtime::ListenerOptions options;
  options.background = false;
  options.journal = journal::Journal::open(std::move(journal_options)).value();
  asio::io_context ctx;
  auto handle = run(ctx, runtime::ListenerHandle::create(common::Config{}, options)).value();
  // The single read gets 503 and not 404 for an id this new journal does not hold: the refusal
  // comes before any answer about the pin.
  for (Reply r : {run(ctx, pin_list_endpoint(*handle, "")),
                  run(ctx, pin_status_endpoint(*handle, "0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a"))}) {
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.content_type, kContentTypeApplicationJson);
    EXPECT_EQ(r.body, R"({"error":"too many status reads are waiting; try again"})");
    ASSERT_EQ(r.fields.size(), 1u);
    EXPECT_EQ(r.fields[0].name, "retry-after");
    EXPECT_EQ(r.fields[0].value, "1");
    EXPECT_TRUE(r.logged);  // one throttled line, no response line per refusal
  }
}

// Needs no listener. One TYPE line is looked for, so other metrics can come and go without
// breaking the test.
TEST(MetricsEndpoint, ServesTheExpositionText) {
  Reply r = metrics_endpoint();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, metrics::kContentType);
  EXPECT_NE(r.body.find("# TYPE pin_node_pins gauge"), std::string::npos);
}

}  // namespace
}  // namespace engine
