/*
 * Holds the fault settings of the simulated stack and decides from them what happens to each
 * request. apply() turns a JSON body into settings and rules through parse_rules(), and decide()
 * looks for the first rule that matches a request and uses it up. The settings and rules are
 * shared under mutex_, while the request counters are atomics that need no lock. state() reports
 * what is left of the rules, not what was first sent.
 */
#include "stack-sim/control.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "stack-sim/json_fields.h"

namespace stack_sim {

using stack::StackError;
using stack::StackErrorCode;
using stack::StackResult;

// Accepts a single rule or an array of them and returns the rules in the order given. The first
// bad rule fails the whole call.
StackResult<std::vector<Control::Rule>> Control::parse_rules(const boost::json::value& v,
                                                             bool fail) {
  const char* what = fail ? "fail" : "drop";
  // Pointers into v avoid copying the JSON; they stay valid because v outlives this call.
  std::vector<const boost::json::value*> items;
  if (const auto* arr = v.if_array()) {
    for (const auto& item : *arr) items.push_back(&item);
  } else {
    items.push_back(&v);
  }
  std::vector<Rule> rules;
  for (const auto* item : items) {
    const auto* o = item->if_object();
    if (o == nullptr)
      return common::unexpected(invalid_param(std::string(what) + " rule must be an object"));
    for (const auto& kv : *o) {
      const std::string_view k = kv.key();
      // "code" and "msg" are known only for fail rules, so a drop rule that carries them is
      // refused rather than having them ignored.
      const bool known = k == "path_prefix" || k == "method" || k == "body_contains" ||
                         k == "times" || k == "skip" || (fail && (k == "code" || k == "msg"));
      if (!known) {
        return common::unexpected(
            invalid_param("unknown key \"" + std::string(k) + "\" in " + what + " rule"));
      }
    }
    Rule rule;
    STACK_TRY_ASSIGN(rule.path_prefix, required(json_string(*o, "path_prefix"), "path_prefix"));
    STACK_TRY_ASSIGN(rule.method, json_string(*o, "method"));
    STACK_TRY_ASSIGN(rule.body_contains, json_string(*o, "body_contains"));
    STACK_TRY_ASSIGN(auto times, json_int(*o, "times", -1, INT64_MAX));
    rule.times = times.value_or(1);
    // Kept in the list, a 0 would act like -1, because decide() counts down only values above 0
    // and would never erase the rule.
    if (rule.times == 0) continue;  // a rule that never applies
    STACK_TRY_ASSIGN(auto skip, json_int(*o, "skip", 0, INT64_MAX));
    rule.skip = skip.value_or(0);
    if (fail) {
      STACK_TRY_ASSIGN(auto code, required(json_int(*o, "code", 1, 65535), "code"));
      STACK_TRY_ASSIGN(auto msg, json_string(*o, "msg"));
      rule.fail = StackError(stack::code_from_number(static_cast<std::uint32_t>(code)),
                             msg.value_or("injected failure"));
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

StackResult<void> Control::apply(const boost::json::value& body) {
  const auto* o = body.if_object();
  if (o == nullptr) return common::unexpected(invalid_param("control body must be a JSON object"));
  for (const auto& kv : *o) {
    const std::string_view k = kv.key();
    if (k != "reset" && k != "online" && k != "delay_ms" && k != "publish_bytes_per_s" &&
        k != "fail" && k != "drop") {
      return common::unexpected(invalid_param("unknown control key \"" + std::string(k) + "\""));
    }
  }
  // Parse everything first so that a bad body changes nothing.
  STACK_TRY_ASSIGN(auto reset, json_bool(*o, "reset"));
  STACK_TRY_ASSIGN(auto online, json_bool(*o, "online"));
  STACK_TRY_ASSIGN(auto delay, json_int(*o, "delay_ms", 0, 3'600'000));
  STACK_TRY_ASSIGN(auto rate, json_int(*o, "publish_bytes_per_s", 0, INT64_MAX));
  std::vector<Rule> added;
  for (const bool fail : {true, false}) {
    if (const auto* v = json_field(*o, fail ? "fail" : "drop")) {
      STACK_TRY_ASSIGN(auto rules, parse_rules(*v, fail));
      for (auto& r : rules) added.push_back(std::move(r));
    }
  }

  // The lock is taken only now, since parsing touches no shared state. From here on nothing
  // returns an error, so the settings change together.
  std::lock_guard lock(mutex_);
  // Reset runs before the other keys, so {"reset":true,"online":false} ends offline with
  // everything else at its default. The totals of requests and connections are not reset.
  if (reset.value_or(false)) {
    online_ = true;
    delay_ = std::chrono::milliseconds(0);
    publish_bytes_per_s_ = 0;
    rules_.clear();
    // The most in flight counts again from now (the control request itself is not counted).
    max_in_flight_.store(in_flight_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  // This tests whether the key was given, not its value: "online":false must get through.
  if (online) online_ = *online;
  if (delay) delay_ = std::chrono::milliseconds(*delay);
  if (rate) publish_bytes_per_s_ = static_cast<std::uint64_t>(*rate);
  // New rules go behind those of earlier calls, so older ones match first. Sending the output of
  // state() back without "reset" would therefore double the rules.
  for (auto& r : added) rules_.push_back(std::move(r));
  return {};
}

boost::json::value Control::state() const {
  std::lock_guard lock(mutex_);
  boost::json::array fails;
  boost::json::array drops;
  for (const auto& r : rules_) {
    boost::json::object o;
    o["path_prefix"] = r.path_prefix;
    if (r.method) o["method"] = *r.method;
    if (r.body_contains) o["body_contains"] = *r.body_contains;
    o["times"] = r.times;
    if (r.skip > 0) o["skip"] = r.skip;
    if (r.fail) {
      o["code"] = static_cast<int>(r.fail->code());
      o["msg"] = r.fail->msg();
      fails.push_back(std::move(o));
    } else {
      drops.push_back(std::move(o));
    }
  }
  return boost::json::object{{"online", online_},
                             {"delay_ms", delay_.count()},
                             {"publish_bytes_per_s", publish_bytes_per_s_},
                             {"fail", std::move(fails)},
                             {"drop", std::move(drops)}};
}

// Works out bytes * 1000 / rate in whole milliseconds, rounded down: 1500 bytes at 1000 bytes per
// second cost 1500 ms. The cap is applied before narrowing to 64 bits, so a huge quotient cannot
// wrap.
std::chrono::milliseconds Control::publish_cost(std::uint64_t bytes) const {
  constexpr unsigned __int128 kMaxMs = 3'600'000;
  std::lock_guard lock(mutex_);
  if (publish_bytes_per_s_ == 0) return std::chrono::milliseconds(0);
  // 128 bits: bytes * 1000 overflows 64 bits for a tree of 18 PB.
  const unsigned __int128 ms = static_cast<unsigned __int128>(bytes) * 1000 / publish_bytes_per_s_;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms < kMaxMs ? ms : kMaxMs));
}

void Control::request_started() {
  const std::uint64_t now = in_flight_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::uint64_t most = max_in_flight_.load(std::memory_order_relaxed);
  // A failed exchange reloads most, so the loop ends once another thread has stored a peak at
  // least as high. With now 3 and most 2, a concurrent store of 4 makes the exchange fail, and 3
  // is no longer a new peak.
  while (now > most &&
         !max_in_flight_.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
  }
}

// The prefix is compared as plain text, not by path segment: "/a" also matches "/ab". Absent
// conditions match everything.
bool Control::matches(const Rule& rule, std::string_view method, std::string_view path,
                      std::string_view body) {
  return path.starts_with(rule.path_prefix) && (!rule.method || *rule.method == method) &&
         (!rule.body_contains || body.find(*rule.body_contains) != std::string_view::npos);
}

FaultDecision Control::decide(std::string_view method, std::string_view path,
                              std::string_view body) {
  FaultDecision d;
  // Without this exit, a rule with the prefix "/" would also hit the control requests that are
  // needed to remove it.
  if (is_control_target(path)) return d;
  std::lock_guard lock(mutex_);
  d.delay = delay_;
  d.offline = !online_;
  // Drop rules before fail rules: a dropped request gets no answer at all.
  for (const bool want_fail : {false, true}) {
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
      if (it->fail.has_value() != want_fail || !matches(*it, method, path, body)) continue;
      // A rule that is still skipping does not claim the request, so a later rule may. With skip 1
      // and times 2, the first match passes this rule, the second and third are hit, and the rule
      // is then gone.
      if (it->skip > 0) {
        --it->skip;
        continue;
      }
      if (want_fail) {
        d.fail = it->fail;
      } else {
        d.drop = true;
      }
      // A times of -1 is never counted down, so the rule stays. Erasing invalidates the iterator,
      // which is fine only because the function returns right after.
      if (it->times > 0 && --it->times == 0) rules_.erase(it);
      return d;
    }
  }
  return d;
}

}  // namespace stack_sim
