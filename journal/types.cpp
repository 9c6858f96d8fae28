/*
 * Turns the journal's states into their text and back, and derives option values from the node's
 * settings.
 */
#include "journal/types.h"

#include <algorithm>

namespace journal {

std::string_view to_string(PinState s) {
  switch (s) {
    case PinState::queued:
      return "queued";
    case PinState::pinning:
      return "pinning";
    case PinState::pinned:
      return "pinned";
    case PinState::failed:
      return "failed";
    case PinState::removed:
      break;
  }
  return "removed";
}

// The match is exact, upper and lower case included; other text gives nothing. Searching through
// to_string() keeps both directions in agreement.
std::optional<PinState> pin_state_from(std::string_view text) {
  for (PinState s : kAllStates) {
    if (to_string(s) == text) return s;
  }
  return std::nullopt;
}

std::string_view to_string(ReportState s) {
  switch (s) {
    case ReportState::none:
      return "none";
    case ReportState::pending:
      return "pending";
    case ReportState::sent:
      return "sent";
    case ReportState::rejected:
      break;
  }
  return "rejected";
}

std::uint64_t Options::prune_margin() const {
  // The default 100000 gives 1000, 5000 gives 50, and 0 still gives 16.
  return std::clamp<std::uint64_t>(max_finished / 100, 16, kPruneChunk);
}

Options Options::from(const common::NodeConfig& node) {
  Options o;
  o.state_dir = node.state_dir;
  o.max_queued = node.max_queued;
  o.retention = node.retention;
  o.max_finished = node.max_finished;
  // Any setting other than full becomes normal.
  o.sync = node.sync == common::NodeConfig::Sync::full ? Sync::full : Sync::normal;
  return o;
}

}  // namespace journal
