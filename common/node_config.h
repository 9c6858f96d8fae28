// The node's own settings: the optional [node] table of config.toml. Every key has a default;
// a bad value or an unknown key is an error naming the key, so that start-up can stop with one
// line instead of running with a setting the operator did not mean.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

struct NodeConfig {
  // Folder of the pin journal, relative to the working directory unless absolute. Empty: the
  // journal lives in memory and is gone when the node stops.
  std::string state_dir = "pin-node-state";
  // Pins queued or running beyond which a new pin is refused.
  std::uint64_t max_queued = 1'000'000;
  // Finished pins (pinned or failed) are kept this long after they finished...
  std::chrono::seconds retention{7 * 24 * 3600};
  // ...and at most this many of them (the oldest go first).
  std::uint64_t max_finished = 100'000;
  // Pins that run at the same time.
  std::uint32_t pin_workers = 1;
  // When a commit of the journal counts as done: `full` flushes it to the disk first, so an
  // acknowledged pin survives a power loss; `normal` survives a crash of the node, and the last
  // commits before a power loss can be lost, for about twice the accepts per second.
  enum class Sync { full, normal };
  Sync sync = Sync::full;

  static constexpr std::uint64_t kMaxQueuedLimit = 1'000'000'000;
  static constexpr std::uint64_t kMaxFinishedLimit = 1'000'000'000;
  static constexpr std::chrono::seconds kMaxRetention{3650LL * 24 * 3600};
  static constexpr std::uint32_t kMaxPinWorkers = 32;

  // Reads the [node] table of the TOML text; no table gives the defaults. The error names the
  // key, e.g. "invalid value for `node.retention`: ...". Text that is not TOML at all gives the
  // defaults too: the reader of the nine top-level keys reports it and falls back, and the node
  // must then run exactly as before.
  static Result<NodeConfig, std::string> parse(std::string_view toml_text);

  bool operator==(const NodeConfig&) const = default;
};

// A duration such as "7d", "36h", "1d12h", "90m" or "45s": one or more groups of digits and a
// unit (d, h, m, s), units in that order, each at most once. The error says what was expected.
Result<std::chrono::seconds, std::string> parse_duration(std::string_view text);
// The shortest text of that form for `d` ("7d", "1d12h", "0s").
std::string format_duration(std::chrono::seconds d);

}  // namespace common
