// The node's own settings: the optional [node] table of config.toml. Every key has a default;
// a bad value or an unknown key is an error naming the key, so that start-up can stop with one
// line instead of running with a setting the operator did not mean.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common {

struct NodeConfig {
  // Folder of the pin journal, relative to the working directory unless absolute. Empty: the
  // journal lives in memory and is gone when the node stops.
  std::string state_dir = "pin-node-state";
  // Whether the file named state_dir. Only the default folder may give way to a journal in
  // memory when the node has no right to write it; a folder the operator chose must be usable.
  bool state_dir_given = false;
  // Pins queued or running beyond which a new pin is refused.
  std::uint64_t max_queued = 1'000'000;
  // Finished pins (pinned or failed) are kept this long after they finished...
  std::chrono::seconds retention{7 * 24 * 3600};
  // ...and at most this many of them (the oldest go first).
  std::uint64_t max_finished = 100'000;
  // Pins that run at the same time.
  std::uint32_t pin_workers = 1;
  // Stack requests the walk of a published tree keeps in flight (1: one at a time).
  std::uint32_t walk_in_flight = 16;
  // How long a request to the object stack may take, the publish excepted...
  std::chrono::seconds stack_request_timeout{60};
  // ...and how long a publish may take; 0: as long as the connection lives. The stack hashes
  // the whole tree before it answers, which takes minutes for a large one.
  std::chrono::seconds stack_publish_timeout{0};
  // Absolute folders outside mount_point into which a pinned path may lead through links (a
  // disk linked into the mount point); the mount point itself always counts.
  std::vector<std::string> allowed_roots = {};
  // When a commit of the journal counts as done: `full` flushes it to the disk first, so an
  // acknowledged pin survives a power loss; `normal` survives a crash of the node, and the last
  // commits before a power loss can be lost, for about twice the accepts per second.
  enum class Sync { full, normal };
  Sync sync = Sync::full;
  // How long after a pin was pinned, or last found on the stack, it is checked again: its
  // record and info object must still be there, or it is pinned again. 0: never.
  std::chrono::seconds recheck_interval{24 * 3600};
  // Rechecks per second at most, so that a node of many pins does not flood its stack.
  std::uint32_t recheck_rate = 10;

  // Who may command the node: the file of the bearer tokens it accepts; empty: anyone who
  // reaches it (no access control).
  std::string tokens_file = {};
  // With tokens_file: whether GET /ping and GET /metrics need a token with "read" too.
  bool protect_probes = false;
  // The permissions of a Unix socket the node listens on (0 to 0777); absent: what the
  // process's umask gives.
  std::optional<std::uint32_t> socket_mode = {};
  // TLS to the reporting service: the CA certificates that vouch for it (PEM; empty: the
  // system's trust store), a client certificate and its key (PEM, both or neither) for mutual
  // TLS, and the name its certificate must carry when not the host of prox_endpoint.
  bool report_tls = false;
  std::string report_ca_file = {};
  std::string report_cert_file = {};
  std::string report_key_file = {};
  std::string report_server_name = {};

  static constexpr std::uint64_t kMaxQueuedLimit = 1'000'000'000;
  static constexpr std::uint64_t kMaxFinishedLimit = 1'000'000'000;
  static constexpr std::chrono::seconds kMaxRetention{3650LL * 24 * 3600};
  static constexpr std::uint32_t kMaxPinWorkers = 32;
  static constexpr std::uint32_t kMaxWalkInFlight = 64;
  static constexpr std::chrono::seconds kMaxStackRequestTimeout{3600};
  static constexpr std::chrono::seconds kMaxStackPublishTimeout{30LL * 24 * 3600};
  static constexpr std::chrono::seconds kMaxRecheckInterval{3650LL * 24 * 3600};
  static constexpr std::uint32_t kMaxRecheckRate = 1000;

  // Reads the [node] table of the TOML text; no table gives the defaults. The error lists every
  // problem, one line each naming its key, in file order, e.g. "invalid value for
  // `node.retention`: ...". Text that is not TOML at all gives the defaults too: the reader of
  // the nine top-level keys reports it and falls back, and the node must then run exactly as
  // before.
  static Result<NodeConfig, std::vector<std::string>> parse(std::string_view toml_text);

  bool operator==(const NodeConfig&) const = default;
};

// A duration such as "7d", "36h", "1d12h", "90m" or "45s": one or more groups of digits and a
// unit (d, h, m, s), units in that order, each at most once. The error says what was expected.
Result<std::chrono::seconds, std::string> parse_duration(std::string_view text);
// The shortest text of that form for `d` ("7d", "1d12h", "0s").
std::string format_duration(std::chrono::seconds d);

}  // namespace common
