/*
 * Reads the `node` table of a TOML text into a NodeConfig, and converts durations between text and
 * seconds. parse puts the keys in file order, matches each to a row of fields() and lets that
 * row's reader check the value and store it. A reader returns nothing on success and a message on
 * failure, so parse can gather the problems of several keys into one result. Rules that link
 * settings run last, once each key has been read without error. Text that does not parse as TOML,
 * or has no `node` key, gives the defaults.
 */
#include "common/node_config.h"

#include <toml++/toml.h>
#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "common/debug_text.h"
#include "common/toml_type_name.h"

namespace common {
namespace {

using Seconds = std::chrono::seconds;

// A unit letter and its length in seconds. format_duration also depends on the order of kUnits,
// largest first, as it takes what fits of each unit and passes the rest down.
struct Unit {
  char name;
  std::int64_t seconds;
};
// In the order they must appear.
constexpr std::array<Unit, 4> kUnits{{{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}}};

constexpr std::string_view kDurationForm =
    "a duration such as \"7d\", \"36h\", \"1d12h\", \"90m\" or \"45s\"";

std::string invalid_type(std::string_view key, std::string_view expected, const toml::node& n) {
  return "invalid type for `node." + std::string(key) + "`: expected " + std::string(expected) +
         ", found " + std::string(toml_type_name(n.type()));
}

// `found` is printed as it is, so callers pass a user's text through quoted_debug first.
std::string invalid_value(std::string_view key, std::string_view expected, std::string_view found) {
  return "invalid value for `node." + std::string(key) + "`: expected " + std::string(expected) +
         ", found " + std::string(found);
}

// An integer setting in [lo, hi].
std::optional<std::string> read_integer(std::string_view key, const toml::node& n, std::int64_t lo,
                                        std::int64_t hi, std::int64_t& out) {
  // Both bounds are allowed values. `out` is written only on success, as in the other readers, so
  // a refused value leaves the setting as it was.
  const std::string expected = "an integer in " + std::to_string(lo) + ".." + std::to_string(hi);
  auto* v = n.as_integer();
  if (v == nullptr) return invalid_type(key, expected, n);
  // The check runs on the signed 64-bit value, so a negative number is refused here before a
  // caller casts it to an unsigned type.
  if (v->get() < lo || v->get() > hi) return invalid_value(key, expected, std::to_string(v->get()));
  out = v->get();
  return std::nullopt;
}

// A duration setting in [lo, hi].
std::optional<std::string> read_duration(std::string_view key, const toml::node& n, Seconds lo,
                                         Seconds hi, Seconds& out) {
  const std::string expected =
      std::string(kDurationForm) + ", from " + format_duration(lo) + " to " + format_duration(hi);
  auto* v = n.as_string();
  if (v == nullptr) return invalid_type(key, expected, n);
  auto d = parse_duration(v->get());
  // The message from parse_duration is dropped in favour of this one, which also states the range.
  // Malformed text and a value out of range read the same to the user.
  if (!d || *d < lo || *d > hi) return invalid_value(key, expected, quoted_debug(v->get()));
  out = *d;
  return std::nullopt;
}

// A path setting: any text without a NUL byte (the OS reads paths as C strings).
std::optional<std::string> read_path(std::string_view key, const toml::node& n, std::string& out) {
  auto* v = n.as_string();
  if (v == nullptr) return invalid_type(key, "a file path", n);
  if (v->get().find('\0') != std::string::npos)
    return invalid_value(key, "a file path", "a text with a NUL byte");
  out = v->get();
  return std::nullopt;
}

// Takes only a TOML boolean: the text "true" or the number 1 is a type error.
std::optional<std::string> read_bool(std::string_view key, const toml::node& n, bool& out) {
  auto* v = n.as_boolean();
  if (v == nullptr) return invalid_type(key, "true or false", n);
  out = v->get();
  return std::nullopt;
}

using Reader = std::function<std::optional<std::string>(NodeConfig&, const toml::node&)>;

// `key` is what parse matches. Most readers repeat the name in their messages, so a renamed key
// has to change in both places.
struct Field {
  std::string_view key;
  Reader read;
};

// One row for each accepted key. The order matters only for the message about an unknown key,
// which lists the names as they stand here.
std::vector<Field> fields() {
  return {
      {"state_dir",
       [](NodeConfig& c, const toml::node& n) -> std::optional<std::string> {
         auto* v = n.as_string();
         if (v == nullptr) return invalid_type("state_dir", "a string", n);
         // A path is handed to the OS as a C string: a NUL would silently cut it short.
         if (v->get().find('\0') != std::string::npos)
           return invalid_value("state_dir", "a folder path", "a text with a NUL byte");
         c.state_dir = v->get();
         return std::nullopt;
       }},
      {"max_queued",
       [](NodeConfig& c, const toml::node& n) -> std::optional<std::string> {
         std::int64_t v = 0;
         if (auto e = read_integer("max_queued", n, 1, NodeConfig::kMaxQueuedLimit, v)) return e;
         c.max_queued = static_cast<std::uint64_t>(v);
         return std::nullopt;
       }},
      {"retention",
       [](NodeConfig& c, const toml::node& n) {
         return read_duration("retention", n, Seconds(1), NodeConfig::kMaxRetention, c.retention);
       }},
      {"max_finished",
       [](NodeConfig& c, const toml::node& n) -> std::optional<std::string> {
         std::int64_t v = 0;
         // Zero is allowed here, while `max_queued` starts at 1.
         if (auto e = read_integer("max_finished", n, 0, NodeConfig::kMaxFinishedLimit, v))
           return e;
         c.max_finished = static_cast<std::uint64_t>(v);
         return std::nullopt;
       }},
      {"sync",
       [](NodeConfig& c, const toml::node& n) -> std::optional<std::string> {
         // The match is exact, so "Full" is refused.
         constexpr std::string_view kExpected = "\"full\" or \"normal\"";
         auto* v = n.as_string();
         if (v == nullptr) return invalid_type("sync", kExpected, n);
         if (v->get() == "full") {
           c.sync = NodeConfig::Sync::full;
         } else if (v->get() == "normal") {
           c.sync = NodeConfig::Sync::normal;
         } else {
           return invalid_value("sync", kExpected, quoted_debug(v->get()));
         }
         return std::nullopt;
       }},
      {"pin_workers",
       [](NodeConfig& c, const toml::node& n) -> std::optional<std::string> {
         std::int64_t v = 0;
         if (auto e = read_integer("pin_workers", n, 1, NodeConfig::kMaxPinWorkers, v)) return e;
         // The narrowing relies on kMaxPinWorkers fitting in 32 bits. The same holds for the
         // limits of `walk_in_flight` and `recheck_rate`.
         c.pin_workers = static_cast<std::uint32_t>(v);
         return std::nullopt;
       }},
      {"walk_in_flight",
       [](NodeConfig& c, const toml::node& n) -> std::optional<std::string> {
         std::int64_t v = 0;
         if (auto e = read_integer("walk_in_flight", n, 1, NodeConfig::kMaxWalkInFlight, v))
           return e;
         c.walk_in_flight = static_cast<std::uint32_t>(v);
         return std::nullopt;
       }},
      {"stack_request_timeout",
       [](NodeConfig& c, const toml::node& n) {
         return read_duration("stack_request_timeout", n, Seconds(1),
                              NodeConfig::kMaxStackRequestTimeout, c.stack_request_timeout);
       }},
      {"stack_publish_timeout",
       [](NodeConfig& c, const toml::node& n) {
         // The range starts at zero, but it must be written with a unit: "0s" passes and a bare
         // "0" does not.
         return read_duration("stack_publish_timeout", n, Seconds(0),
                              NodeConfig::kMaxStackPublishTimeout, c.stack_publish_timeout);
       }},
      {"allowed_roots",
       [](NodeConfig& c, const toml::node& n) -> std::optional<std::string> {
         constexpr std::string_view kExpected = "a list of absolute folder paths";
         auto* list = n.as_array();
         if (list == nullptr) return invalid_type("allowed_roots", kExpected, n);
         // Collected apart from the config, so a bad item leaves `c.allowed_roots` untouched. An
         // empty list is accepted.
         std::vector<std::string> roots;
         for (const toml::node& item : *list) {
           auto* v = item.as_string();
           // Passing `item` makes the message name the type of the bad element and not that of the
           // list.
           if (v == nullptr) return invalid_type("allowed_roots", kExpected, item);
           // A relative folder would depend on the working directory; a NUL would cut the path
           // short where the OS reads it.
           if (!v->get().starts_with('/') || v->get().find('\0') != std::string::npos)
             return invalid_value("allowed_roots", kExpected, quoted_debug(v->get()));
           roots.push_back(v->get());
         }
         c.allowed_roots = std::move(roots);
         return std::nullopt;
       }},
      {"tokens_file",
       [](NodeConfig& c, const toml::node& n) {
         return read_path("tokens_file", n, c.tokens_file);
       }},
      {"protect_probes",
       [](NodeConfig& c, const toml::node& n) {
         return read_bool("protect_probes", n, c.protect_probes);
       }},
      {"socket_mode",
       [](NodeConfig& c, const toml::node& n) -> std::optional<std::string> {
         constexpr std::string_view kExpected = "an octal mode such as \"0660\", at most \"0777\"";
         auto* v = n.as_string();
         if (v == nullptr) return invalid_type("socket_mode", kExpected, n);
         const std::string& text = v->get();
         std::uint32_t mode = 0;
         // One to four digits, which leaves room for the leading zero. "0660" builds up as 0, 6,
         // 54, 432, which is octal 660.
         bool octal = !text.empty() && text.size() <= 4;
         for (char ch : text) {
           octal = octal && ch >= '0' && ch <= '7';
           // This also runs for characters that are not octal digits. Unsigned arithmetic wraps
           // harmlessly, and `octal` is false by then, so the result is not used.
           mode = mode * 8 + static_cast<std::uint32_t>(ch - '0');
         }
         // Four octal digits can still be too large: "1777" is 1023, above the limit of 511.
         if (!octal || mode > 0777)
           return invalid_value("socket_mode", kExpected, quoted_debug(text));
         c.socket_mode = mode;
         return std::nullopt;
       }},
      {"report_tls",
       [](NodeConfig& c, const toml::node& n) { return read_bool("report_tls", n, c.report_tls); }},
      {"report_ca_file",
       [](NodeConfig& c, const toml::node& n) {
         return read_path("report_ca_file", n, c.report_ca_file);
       }},
      {"report_cert_file",
       [](NodeConfig& c, const toml::node& n) {
         return read_path("report_cert_file", n, c.report_cert_file);
       }},
      {"report_key_file",
       [](NodeConfig& c, const toml::node& n) {
         return read_path("report_key_file", n, c.report_key_file);
       }},
      {"report_server_name",
       [](NodeConfig& c, const toml::node& n) -> std::optional<std::string> {
         constexpr std::string_view kExpected = "a host name";
         auto* v = n.as_string();
         if (v == nullptr) return invalid_type("report_server_name", kExpected, n);
         // What the service's certificate must name: no room for spaces or control characters.
         for (char ch : v->get()) {
           // Where char is signed, bytes from 0x80 up are negative and would count as control
           // characters without the cast. Empty text passes and leaves the name unset.
           if (static_cast<unsigned char>(ch) <= ' ' || ch == '\x7f')
             return invalid_value("report_server_name", kExpected, quoted_debug(v->get()));
         }
         c.report_server_name = v->get();
         return std::nullopt;
       }},
      {"recheck_interval",
       [](NodeConfig& c, const toml::node& n) -> std::optional<std::string> {
         // "0" turns rechecks off, as "0s" does.
         if (auto* v = n.as_string(); v != nullptr && v->get() == "0") {
           c.recheck_interval = Seconds(0);
           return std::nullopt;
         }
         return read_duration("recheck_interval", n, Seconds(0), NodeConfig::kMaxRecheckInterval,
                              c.recheck_interval);
       }},
      {"recheck_rate",
       [](NodeConfig& c, const toml::node& n) -> std::optional<std::string> {
         std::int64_t v = 0;
         if (auto e = read_integer("recheck_rate", n, 1, NodeConfig::kMaxRecheckRate, v)) return e;
         c.recheck_rate = static_cast<std::uint32_t>(v);
         return std::nullopt;
       }},
  };
}

}  // namespace

Result<Seconds, std::string> parse_duration(std::string_view text) {
  // Quotes the whole text, however far the parsing got.
  auto bad = [&] {
    return unexpected(std::string(kDurationForm) + ", found " + quoted_debug(text));
  };
  if (text.empty()) return bad();
  std::int64_t total = 0;
  std::size_t next_unit = 0;  // units must come in kUnits order, each once
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::int64_t n = 0;
    const std::size_t digits_start = pos;
    // Bounded by the largest total we can hold: no group may overflow on its own.
    constexpr std::int64_t kLimit = std::int64_t{1} << 50;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      n = n * 10 + (text[pos] - '0');
      // Checked after each digit: `n` is at most 2^50 before the next step, so `n * 10 + 9` stays
      // far below the 64-bit limit.
      if (n > kLimit) return bad();
      ++pos;
    }
    // A group needs digits and then a unit, so "h" and "36" both fail.
    if (pos == digits_start || pos == text.size()) return bad();
    const char unit = text[pos++];
    // The search starts after the last unit used, so "12h1d" and "1h1h" find nothing, while
    // skipping units as in "1d5s" is fine. "1d12h" adds 86400 and 43200 to give 129600.
    auto it = std::find_if(kUnits.begin() + static_cast<std::ptrdiff_t>(next_unit), kUnits.end(),
                           [unit](const Unit& u) { return u.name == unit; });
    if (it == kUnits.end()) return bad();
    next_unit = static_cast<std::size_t>(it - kUnits.begin()) + 1;
    // Dividing the limit avoids forming a product that could overflow. After this check the
    // product is at most 2^50, and so is `total`, so the sum below cannot overflow either.
    if (n > kLimit / it->seconds) return bad();
    total += n * it->seconds;
    if (total > kLimit) return bad();
  }
  return Seconds(total);
}

std::string format_duration(Seconds d) {
  std::int64_t left = d.count();
  // Negative durations print as "0s" too. Without this return, zero would match no unit and give
  // an empty text.
  if (left <= 0) return "0s";
  std::string out;
  for (const Unit& u : kUnits) {
    // Units that do not fit are left out. 5400 seconds become "1h30m", so a value written as "90m"
    // comes back in a different form.
    if (left >= u.seconds) {
      out += std::to_string(left / u.seconds) + u.name;
      left %= u.seconds;
    }
  }
  return out;
}

// Returns either a complete config or the list of problems, never a config that is only partly
// read.
Result<NodeConfig, std::vector<std::string>> NodeConfig::parse(std::string_view toml_text) {
  toml::table doc;
  try {
    doc = toml::parse(toml_text);
  } catch (const toml::parse_error&) {
    return NodeConfig{};
  }
  NodeConfig cfg;
  const toml::node* node = doc.get("node");
  if (node == nullptr) return cfg;
  const toml::table* table = node->as_table();
  if (table == nullptr) {
    return unexpected(std::vector<std::string>{"invalid type for `node`: expected a table, found " +
                                               std::string(toml_type_name(node->type()))});
  }

  // The reader keeps keys sorted; report the bad keys in file order.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  // These pointers lead into `doc`, which must stay alive and unchanged until the loop below is
  // done.
  for (const auto& [key, value] : *table) entries.emplace_back(&key, &value);
  // The column decides between keys on one line, as in an inline table.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });

  const std::vector<Field> known = fields();
  std::vector<std::string> problems;
  for (const auto& [key, value] : entries) {
    // The init-capture gives the lambda an ordinary name for the structured binding, which some
    // compilers do not let a lambda capture directly.
    auto it = std::find_if(known.begin(), known.end(),
                           [&k = key](const Field& f) { return f.key == k->str(); });
    if (it == known.end()) {
      // A misspelt key would otherwise leave its setting at the default without a word.
      std::string names;
      for (const Field& f : known) names += (names.empty() ? "" : ", ") + std::string(f.key);
      problems.push_back("unknown key `node." + std::string(key->str()) + "`: expected one of " +
                         names);
      continue;
    }
    // The loop goes on after an error, so one run reports each bad key and not just the first.
    if (auto err = it->read(cfg, *value)) problems.push_back(std::move(*err));
    // Records that the key was present, which the value alone cannot show when it equals the
    // default. If the reader failed, `cfg` is discarded below and the flag with it.
    if (it->key == "state_dir") cfg.state_dir_given = true;
  }
  // Returning before the linked checks avoids misleading follow-up errors: a refused `tokens_file`
  // stays at its default and could look as if it had never been set.
  if (!problems.empty()) return unexpected(std::move(problems));
  // Settings that only mean something together: alone, each would leave the operator believing
  // in a protection that is not there.
  if (cfg.protect_probes && cfg.tokens_file.empty())
    problems.push_back(
        "`node.protect_probes` needs `node.tokens_file`: without tokens nothing is "
        "protected");
  if (!cfg.report_tls) {
    for (const auto& [key, value] : {std::pair{"report_ca_file", &cfg.report_ca_file},
                                     std::pair{"report_cert_file", &cfg.report_cert_file},
                                     std::pair{"report_key_file", &cfg.report_key_file},
                                     std::pair{"report_server_name", &cfg.report_server_name}}) {
      // Empty text counts as not set, so `report_ca_file = ""` passes without TLS.
      if (!value->empty())
        problems.push_back("`node." + std::string(key) +
                           "` is set but `node.report_tls` is not true: reports would go "
                           "without TLS");
    }
  } else if (cfg.report_cert_file.empty() != cfg.report_key_file.empty()) {
    // Reached when exactly one of the two is set. With TLS off, the loop above has already
    // reported either of them.
    problems.push_back(
        "`node.report_cert_file` and `node.report_key_file` go together: a client certificate "
        "needs its key");
  }
  if (!problems.empty()) return unexpected(std::move(problems));
  return cfg;
}

}  // namespace common
