/*
 * Checks how the `[node]` table becomes a NodeConfig, how bad tables are reported, and how
 * duration texts are read and written. Table texts pass through one of two helpers that put them
 * behind a valid set of top-level keys: one hands back the settings, the other joins the problems
 * into one string. The tests then walk through rows of input and expected result, so a new case is
 * normally one more row. Settings are compared as whole structs and errors as whole texts, so a
 * side effect on another key or a changed word fails too. The durations are tested directly,
 * without TOML around them.
 */
#include "common/node_config.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/config.h"

namespace common {
namespace {

using std::chrono::seconds;

// The nine top-level keys, complete, so that the [node] table is read next to a valid file.
const std::string kTopLevel =
    "device_id = \"d\"\nowner_id = \"o\"\nbind_address = \"127.0.0.1:1\"\n"
    "prox_endpoint = \"127.0.0.1:2\"\nmount_point = \"/m\"\nsupport_cyfs = false\n"
    "people_id = \"p\"\nserver_tls = true\ntimeout = 1\n";

// For tables that must be accepted. EXPECT is used since gtest's ASSERT macros can't return from a
// function that has a result.
NodeConfig parsed(const std::string& node_table) {
  // The table text must come last: in TOML a key after a `[node]` header belongs to that table, so
  // the top-level keys would otherwise land inside it. It also lets a row write `node = 3` or
  // `node = { ... }` as a top-level key.
  auto cfg = NodeConfig::parse(kTopLevel + node_table);
  // The streamed part is evaluated only when the expectation fails, so error() isn't touched on a
  // good result. Only the first problem is shown.
  EXPECT_TRUE(cfg) << node_table << ": " << cfg.error().front();
  // On failure the test is already marked as failed; the defaults merely let the remaining rows
  // run.
  return cfg ? *cfg : NodeConfig{};
}

// Every problem, one per line.
std::string error_of(const std::string& node_table) {
  // For tables that must be refused; the counterpart of parsed().
  auto cfg = NodeConfig::parse(kTopLevel + node_table);
  // A marker that equals no expected message, so a bad value that was accepted shows up as a plain
  // text mismatch.
  if (cfg) return "<parsed>";
  std::string lines;
  // The newline goes before each problem but the first: two problems give "a\nb" with no newline
  // at the end, and the expected texts are written that way. The order of the list is kept, which
  // lets a row check it.
  for (const std::string& problem : cfg.error()) lines += (lines.empty() ? "" : "\n") + problem;
  return lines;
}

// The defaults are spelled out as literals here because the other tests can't notice a change to
// them: their expected structs take the fields they don't name from the same initializers.
TEST(NodeConfig, DefaultsWithoutTheTable) {
  NodeConfig defaults;
  EXPECT_EQ(defaults.state_dir, "pin-node-state");
  EXPECT_EQ(defaults.max_queued, 1'000'000u);
  EXPECT_EQ(defaults.retention, seconds(7 * 86400));
  EXPECT_EQ(defaults.max_finished, 100'000u);
  EXPECT_EQ(defaults.pin_workers, 1u);
  EXPECT_EQ(defaults.sync, NodeConfig::Sync::full);
  EXPECT_EQ(defaults.walk_in_flight, 16u);
  EXPECT_EQ(defaults.stack_request_timeout, seconds(60));
  EXPECT_EQ(defaults.stack_publish_timeout, seconds(0));
  EXPECT_TRUE(defaults.allowed_roots.empty());
  EXPECT_EQ(defaults.recheck_interval, seconds(86400));
  EXPECT_EQ(defaults.recheck_rate, 10u);
  EXPECT_FALSE(defaults.state_dir_given);
  // A missing table and an empty one must give the same result. The defaulted operator== compares
  // every field, those not listed above included.
  EXPECT_EQ(parsed(""), defaults);
  EXPECT_EQ(parsed("[node]\n"), defaults);
  // Not TOML at all: the top-level reader reports it and falls back; the node's settings keep
  // their defaults so that the node runs as it did without them.
  auto broken = NodeConfig::parse("timeout = \n[node]\nmax_queued = 5\n");
  // `timeout = ` without a value spoils the whole text, so the well-formed `max_queued = 5` must
  // not get through either: the result keeps 1'000'000. ASSERT, because the next line dereferences
  // the result.
  ASSERT_TRUE(broken);
  EXPECT_EQ(*broken, defaults);
  // The [node] table does not disturb the nine keys.
  auto top = Config::parse(kTopLevel + "[node]\nmax_queued = 5\nstate_dir = 7\n");
  // `state_dir = 7` has the wrong type and NodeConfig::parse would refuse it, yet Config::parse
  // must still succeed: problems inside the table are not its to report.
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->timeout, 1);
}

// Each row names only the fields its table changes; the rest must equal the defaults. Designated
// initializers have to follow the order in which NodeConfig declares its fields, or the row
// doesn't compile.
TEST(NodeConfig, ValuesAreRead) {
  // Many rows sit on a limit that is still allowed, such as 32 workers, 64 requests in flight,
  // "3650d" or a rate of 1000. state_dir_given turns true even for an empty state_dir, since it
  // records that the key was present. Socket modes are read as octal with or without a leading
  // zero: "0660" is 6*64 + 6*8 = 432, and "0" is a mode of 0, distinct from an absent one. A
  // recheck_interval of "0" passes without a unit.
  const std::pair<std::string, NodeConfig> cases[] = {
      {"[node]\nstate_dir = \"\"\n", {.state_dir = "", .state_dir_given = true}},
      {"[node]\nstate_dir = \"/var/lib/pin-node\"\nmax_queued = 1\n",
       {.state_dir = "/var/lib/pin-node", .state_dir_given = true, .max_queued = 1}},
      {"[node]\nmax_queued = 1_000_000_000\nmax_finished = 0\n",
       {.max_queued = 1'000'000'000, .max_finished = 0}},
      {"[node]\nretention = \"1d12h\"\npin_workers = 32\n",
       {.retention = seconds(36 * 3600), .pin_workers = 32}},
      {"[node]\nretention = \"1s\"\n", {.retention = seconds(1)}},
      {"[node]\nretention = \"3650d\"\n", {.retention = seconds(3650LL * 86400)}},
      {"node = { max_finished = 7, pin_workers = 4 }\n", {.max_finished = 7, .pin_workers = 4}},
      {"[node]\nsync = \"normal\"\n", {.sync = NodeConfig::Sync::normal}},
      {"[node]\nsync = \"full\"\n", {.sync = NodeConfig::Sync::full}},
      {"[node]\nwalk_in_flight = 1\nstack_request_timeout = \"5m\"\n",
       {.walk_in_flight = 1, .stack_request_timeout = seconds(300)}},
      {"[node]\nwalk_in_flight = 64\nstack_request_timeout = \"1h\"\n",
       {.walk_in_flight = 64, .stack_request_timeout = seconds(3600)}},
      {"[node]\nstack_publish_timeout = \"2h\"\n", {.stack_publish_timeout = seconds(7200)}},
      {"[node]\nstack_publish_timeout = \"0s\"\n", {.stack_publish_timeout = seconds(0)}},
      {"[node]\nallowed_roots = [\"/mnt/disk2\", \"/srv/more data\"]\n",
       {.allowed_roots = {"/mnt/disk2", "/srv/more data"}}},
      {"[node]\nallowed_roots = []\n", {}},
      {"[node]\ntokens_file = \"/etc/pin-node/tokens.toml\"\nprotect_probes = true\n",
       {.tokens_file = "/etc/pin-node/tokens.toml", .protect_probes = true}},
      {"[node]\nsocket_mode = \"0660\"\n", {.socket_mode = 0660}},
      {"[node]\nsocket_mode = \"600\"\n", {.socket_mode = 0600}},
      {"[node]\nsocket_mode = \"0\"\n", {.socket_mode = 0}},
      {"[node]\nreport_tls = true\n", {.report_tls = true}},
      {"[node]\nreport_tls = true\nreport_ca_file = \"ca.pem\"\nreport_cert_file = \"c.pem\"\n"
       "report_key_file = \"k.pem\"\nreport_server_name = \"reports.example\"\n",
       {.report_tls = true,
        .report_ca_file = "ca.pem",
        .report_cert_file = "c.pem",
        .report_key_file = "k.pem",
        .report_server_name = "reports.example"}},
      {"[node]\nrecheck_interval = \"0\"\nrecheck_rate = 1\n",
       {.recheck_interval = seconds(0), .recheck_rate = 1}},
      {"[node]\nrecheck_interval = \"0s\"\nrecheck_rate = 1000\n",
       {.recheck_interval = seconds(0), .recheck_rate = 1000}},
      {"[node]\nrecheck_interval = \"1s\"\n", {.recheck_interval = seconds(1)}},
      {"[node]\nrecheck_interval = \"3650d\"\n", {.recheck_interval = seconds(3650LL * 86400)}},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows every failing row, each labelled
  // with its table.
  for (const auto& [table, want] : cases) EXPECT_EQ(parsed(table), want) << table;
}

// The messages are compared word for word, limits included, so changing a limit or a wording means
// changing rows here. A new key must be added to the key list in both rows that expect "unknown
// key".
TEST(NodeConfig, BadValuesNameTheKey) {
  // "invalid type" is for the wrong TOML type, "invalid value" for the right type with unusable
  // content. Hence 1e6 is a type error, being a float in TOML, and so is the integer 0 for a
  // duration, although "0s" is accepted there. For a list, the element at fault is reported, not
  // the list. Several rows lie one step past a limit: 33, 65, 1001, "3651d". Mode "0880" fails on
  // a digit that isn't octal, "1777" on being above "0777". Rules that span two keys have messages
  // of their own.
  const std::pair<std::string, std::string> cases[] = {
      {"node = 3\n", "invalid type for `node`: expected a table, found integer"},
      {"[node]\nmax_queue = 5\n",
       "unknown key `node.max_queue`: expected one of state_dir, max_queued, retention, "
       "max_finished, sync, pin_workers, walk_in_flight, stack_request_timeout, "
       "stack_publish_timeout, allowed_roots, tokens_file, protect_probes, socket_mode, "
       "report_tls, "
       "report_ca_file, report_cert_file, report_key_file, report_server_name, recheck_interval, "
       "recheck_rate"},
      {"[node]\nsync = \"off\"\n",
       "invalid value for `node.sync`: expected \"full\" or \"normal\", found \"off\""},
      {"[node]\nsync = true\n",
       "invalid type for `node.sync`: expected \"full\" or \"normal\", found boolean"},
      {"[node]\nstate_dir = 1\n",
       "invalid type for `node.state_dir`: expected a string, found "
       "integer"},
      {"[node]\nstate_dir = \"a\\u0000b\"\n",
       "invalid value for `node.state_dir`: expected a folder path, found a text with a NUL "
       "byte"},
      {"[node]\nmax_queued = 0\n",
       "invalid value for `node.max_queued`: expected an integer in 1..1000000000, found 0"},
      {"[node]\nmax_queued = \"10\"\n",
       "invalid type for `node.max_queued`: expected an integer in 1..1000000000, found string"},
      {"[node]\nmax_queued = 1e6\n",
       "invalid type for `node.max_queued`: expected an integer in 1..1000000000, found float"},
      {"[node]\nmax_finished = -1\n",
       "invalid value for `node.max_finished`: expected an integer in 0..1000000000, found -1"},
      {"[node]\npin_workers = 0\n",
       "invalid value for `node.pin_workers`: expected an integer in 1..32, found 0"},
      {"[node]\npin_workers = 33\n",
       "invalid value for `node.pin_workers`: expected an integer in 1..32, found 33"},
      {"[node]\nretention = \"7\"\n",
       "invalid value for `node.retention`: expected a duration such as \"7d\", \"36h\", "
       "\"1d12h\", \"90m\" or \"45s\", from 1s to 3650d, found \"7\""},
      {"[node]\nretention = \"0s\"\n",
       "invalid value for `node.retention`: expected a duration such as \"7d\", \"36h\", "
       "\"1d12h\", \"90m\" or \"45s\", from 1s to 3650d, found \"0s\""},
      {"[node]\nretention = \"3651d\"\n",
       "invalid value for `node.retention`: expected a duration such as \"7d\", \"36h\", "
       "\"1d12h\", \"90m\" or \"45s\", from 1s to 3650d, found \"3651d\""},
      {"[node]\nretention = 7\n",
       "invalid type for `node.retention`: expected a duration such as \"7d\", \"36h\", "
       "\"1d12h\", \"90m\" or \"45s\", from 1s to 3650d, found integer"},
      {"[node]\nwalk_in_flight = 65\n",
       "invalid value for `node.walk_in_flight`: expected an integer in 1..64, found 65"},
      {"[node]\nstack_request_timeout = \"0s\"\n",
       "invalid value for `node.stack_request_timeout`: expected a duration such as \"7d\", "
       "\"36h\", \"1d12h\", \"90m\" or \"45s\", from 1s to 1h, found \"0s\""},
      {"[node]\nstack_publish_timeout = 0\n",
       "invalid type for `node.stack_publish_timeout`: expected a duration such as \"7d\", "
       "\"36h\", \"1d12h\", \"90m\" or \"45s\", from 0s to 30d, found integer"},
      {"[node]\nallowed_roots = \"/mnt\"\n",
       "invalid type for `node.allowed_roots`: expected a list of absolute folder paths, found "
       "string"},
      {"[node]\nallowed_roots = [\"/mnt\", 3]\n",
       "invalid type for `node.allowed_roots`: expected a list of absolute folder paths, found "
       "integer"},
      {"[node]\nallowed_roots = [\"mnt/disk\"]\n",
       "invalid value for `node.allowed_roots`: expected a list of absolute folder paths, found "
       "\"mnt/disk\""},
      {"[node]\ntokens_file = 1\n",
       "invalid type for `node.tokens_file`: expected a file path, found integer"},
      {"[node]\nprotect_probes = \"yes\"\n",
       "invalid type for `node.protect_probes`: expected true or false, found string"},
      {"[node]\nprotect_probes = true\n",
       "`node.protect_probes` needs `node.tokens_file`: without tokens nothing is protected"},
      {"[node]\nsocket_mode = 660\n",
       "invalid type for `node.socket_mode`: expected an octal mode such as \"0660\", at most "
       "\"0777\", found integer"},
      {"[node]\nsocket_mode = \"0880\"\n",
       "invalid value for `node.socket_mode`: expected an octal mode such as \"0660\", at most "
       "\"0777\", found \"0880\""},
      {"[node]\nsocket_mode = \"1777\"\n",
       "invalid value for `node.socket_mode`: expected an octal mode such as \"0660\", at most "
       "\"0777\", found \"1777\""},
      {"[node]\nsocket_mode = \"\"\n",
       "invalid value for `node.socket_mode`: expected an octal mode such as \"0660\", at most "
       "\"0777\", found \"\""},
      {"[node]\nreport_ca_file = \"ca.pem\"\nreport_server_name = \"x\"\n",
       "`node.report_ca_file` is set but `node.report_tls` is not true: reports would go without "
       "TLS\n"
       "`node.report_server_name` is set but `node.report_tls` is not true: reports would go "
       "without TLS"},
      {"[node]\nreport_tls = true\nreport_key_file = \"k.pem\"\n",
       "`node.report_cert_file` and `node.report_key_file` go together: a client certificate "
       "needs its key"},
      {"[node]\nreport_tls = true\nreport_server_name = \"a b\"\n",
       "invalid value for `node.report_server_name`: expected a host name, found \"a b\""},
      {"[node]\nrecheck_interval = 0\n",
       "invalid type for `node.recheck_interval`: expected a duration such as \"7d\", \"36h\", "
       "\"1d12h\", \"90m\" or \"45s\", from 0s to 3650d, found integer"},
      {"[node]\nrecheck_interval = \"3651d\"\n",
       "invalid value for `node.recheck_interval`: expected a duration such as \"7d\", \"36h\", "
       "\"1d12h\", \"90m\" or \"45s\", from 0s to 3650d, found \"3651d\""},
      {"[node]\nrecheck_interval = \"daily\"\n",
       "invalid value for `node.recheck_interval`: expected a duration such as \"7d\", \"36h\", "
       "\"1d12h\", \"90m\" or \"45s\", from 0s to 3650d, found \"daily\""},
      {"[node]\nrecheck_rate = 0\n",
       "invalid value for `node.recheck_rate`: expected an integer in 1..1000, found 0"},
      {"[node]\nrecheck_rate = 1001\n",
       "invalid value for `node.recheck_rate`: expected an integer in 1..1000, found 1001"},
      {"[node]\nrecheck_rate = 2.5\n",
       "invalid type for `node.recheck_rate`: expected an integer in 1..1000, found float"},
      // Every bad key, in file order rather than the reader's order.
      {"[node]\nretention = \"x\"\nmax_queued = 0\nmax_queue = 1\n",
       "invalid value for `node.retention`: expected a duration such as \"7d\", \"36h\", "
       "\"1d12h\", \"90m\" or \"45s\", from 1s to 3650d, found \"x\"\n"
       "invalid value for `node.max_queued`: expected an integer in 1..1000000000, found 0\n"
       "unknown key `node.max_queue`: expected one of state_dir, max_queued, retention, "
       "max_finished, sync, pin_workers, walk_in_flight, stack_request_timeout, "
       "stack_publish_timeout, allowed_roots, tokens_file, protect_probes, socket_mode, "
       "report_tls, "
       "report_ca_file, report_cert_file, report_key_file, report_server_name, recheck_interval, "
       "recheck_rate"},
  };
  // Rows with several problems match only if their number and order are right as well.
  for (const auto& [table, want] : cases) EXPECT_EQ(error_of(table), want) << table;
}

// Reading is tested first, with accepted and refused texts, then writing, then the way back from
// written text to seconds.
TEST(NodeConfig, Durations) {
  // Groups add up: "1d2h3m4s" is 86400 + 7200 + 180 + 4 = 93784. Leading zeros and zero groups are
  // allowed. The last row is the largest duration accepted, 2^50 seconds.
  const std::pair<std::string_view, std::int64_t> good[] = {
      {"45s", 45},       {"90m", 5400},
      {"36h", 129600},   {"7d", 604800},
      {"1d12h", 129600}, {"1d2h3m4s", 93784},
      {"0s", 0},         {"007m", 420},
      {"2h0m", 7200},    {"1125899906842624s", std::int64_t{1} << 50},
  };
  for (const auto& [text, secs] : good) {
    auto d = parse_duration(text);
    // ASSERT ends the whole test at the first text that is refused, because the next line needs
    // the value.
    ASSERT_TRUE(d) << text << ": " << d.error();
    EXPECT_EQ(d->count(), secs) << text;
  }
  // Refused are a number without a unit, a unit without a number, any space, sign, fraction or
  // capital, and units repeated or out of order. The last four test size: 20 nines don't fit in 64
  // bits; 1125899906842625s is 2^50 + 1; 13031248922d is the first whole number of days above 2^50
  // seconds; 99999999999999d is about 8.64e18 seconds, which fits a signed 64-bit integer but is
  // still far over the ceiling.
  const std::string_view bad[] = {"",
                                  "7",
                                  "d",
                                  "7x",
                                  "7 d",
                                  " 7d",
                                  "7d ",
                                  "-7d",
                                  "1.5h",
                                  "7D",
                                  "1h1d",
                                  "1h1h",
                                  "1d1",
                                  "s",
                                  "99999999999999999999s",
                                  "1125899906842625s",
                                  "13031248922d",
                                  "99999999999999d"};
  // Only the refusal is checked here, not the wording of the error.
  for (std::string_view text : bad) EXPECT_FALSE(parse_duration(text)) << text;

  // The written form takes the largest unit first and leaves out zero groups: 129600 is one day
  // and 43200 seconds more, so "1d12h" and not "36h". Zero has no group left, so it needs its own
  // text, "0s".
  const std::pair<std::int64_t, std::string_view> texts[] = {
      {0, "0s"}, {59, "59s"}, {60, "1m"}, {129600, "1d12h"}, {93784, "1d2h3m4s"}, {604800, "7d"}};
  for (const auto& [secs, text] : texts) {
    EXPECT_EQ(format_duration(seconds(secs)), text);
    // Seconds survive the round trip, but a text need not: "36h" is read as 129600 and written
    // back as "1d12h".
    EXPECT_EQ(parse_duration(text)->count(), secs);
  }
}

}  // namespace
}  // namespace common
