// Fault controls and counters of the stand-in stack, driven by tests through POST /sim/control:
// take the stack offline, fail or drop chosen requests, delay every answer. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "stack/stack_error.h"

namespace stack_sim {

// What to do with one request, decided before it is handled.
struct FaultDecision {
  bool drop = false;                      // close the connection without an answer
  std::optional<stack::StackError> fail;  // answer with this error instead
  std::chrono::milliseconds delay{0};     // wait this long before answering
  bool offline = false;                   // the stack is marked offline
};

class Control {
 public:
  // Applies a control body: {"reset":true} first, then any of "online" (bool), "delay_ms"
  // (number), "publish_bytes_per_s" (number, 0: off), "fail" (a rule or a list of rules:
  // {"path_prefix","method"?,"body_contains"?,
  // "code","msg"?,"times"?,"skip"?}), "drop" (a rule or a list: {"path_prefix","method"?,
  // "body_contains"?,"times"?,"skip"?}). "body_contains" narrows a rule to requests whose body
  // holds that text (a publish of one path, say). "times" is a count or -1 for always (default
  // 1); "skip" lets that many matching requests through before the rule applies (default 0).
  // Unknown keys are refused and change nothing.
  stack::StackResult<void> apply(const boost::json::value& body);
  // The current settings, in the form apply() accepts.
  boost::json::value state() const;

  // How much longer a publish that read `bytes` of files waits before it answers, as a real
  // stack takes to hash them: nothing unless publish_bytes_per_s is set; at most an hour.
  std::chrono::milliseconds publish_cost(std::uint64_t bytes) const;

  // Decides the fate of a request to `path` (no query) with `body` and uses up one "times" of
  // the rule that matched. Requests under "/sim/" are never affected.
  FaultDecision decide(std::string_view method, std::string_view path, std::string_view body = {});

  // True for the requests of the controls themselves ("/sim/..."), which are never counted,
  // delayed or failed.
  static bool is_control_target(std::string_view target) { return target.starts_with("/sim/"); }

  void count_request() { requests_.fetch_add(1, std::memory_order_relaxed); }
  void count_connection() { connections_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t requests() const { return requests_.load(std::memory_order_relaxed); }
  std::uint64_t connections() const { return connections_.load(std::memory_order_relaxed); }

  // A protocol request is in flight from the moment it has been read until its reply has been
  // written (or its connection ended), its delay included.
  void request_started();
  void request_ended() { in_flight_.fetch_sub(1, std::memory_order_relaxed); }
  std::uint64_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }
  // The most requests that were in flight at once since the start or the last reset.
  std::uint64_t max_in_flight() const { return max_in_flight_.load(std::memory_order_relaxed); }

 private:
  struct Rule {
    std::string path_prefix;
    std::optional<std::string> method;
    std::optional<std::string> body_contains;
    std::int64_t times = 1;                 // -1: always
    std::int64_t skip = 0;                  // matching requests still let through
    std::optional<stack::StackError> fail;  // absent: a drop rule
  };
  static bool matches(const Rule& rule, std::string_view method, std::string_view path,
                      std::string_view body);
  static stack::StackResult<std::vector<Rule>> parse_rules(const boost::json::value& v, bool fail);

  mutable std::mutex mutex_;
  bool online_ = true;
  std::chrono::milliseconds delay_{0};
  std::uint64_t publish_bytes_per_s_ = 0;  // 0: publishing costs no time
  std::vector<Rule> rules_;
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> in_flight_{0};
  std::atomic<std::uint64_t> max_in_flight_{0};
};

}  // namespace stack_sim
