/*
 * Opens the pin journal for the node, retrying in memory when the default folder cannot be used
 * for lack of rights, and turns any remaining error into the text and status to exit with. Once a
 * journal is open, its state is logged and the metrics are connected to it, so later scrapes read
 * live counts.
 */
#include "node/journal_setup.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include "logger/logger.h"
#include "metrics/node_metrics.h"

namespace node {

namespace {

// What opening found is about the journal.
constexpr const char* kTarget = "journal";

// Whether a journal in memory stands in for the one on disk: only for the default folder, and
// only when the node has no right to make, open or lock it.
bool falls_back_to_memory(const common::NodeConfig& node, const journal::Error& e) {
  // A folder given explicitly must work or the node does not start; an empty one already means
  // memory, so there is nothing to fall back to.
  if (node.state_dir_given || node.state_dir.empty()) return false;
  return e.os_error == EACCES || e.os_error == EPERM || e.os_error == EROFS;
}

// The gauges that the journal counts are read from it at every scrape.
void read_metrics_from(const std::shared_ptr<journal::Journal>& journal, bool durable) {
  metrics::node().set_journal_durable(durable);
  // The metrics hold only a weak reference, so they do not keep the journal open after its owners
  // let go; from then on the sources report zeros.
  std::weak_ptr<journal::Journal> weak = journal;
  metrics::node().set_pin_counts_source([weak] {
    auto j = weak.lock();
    if (!j) return metrics::PinCounts{};
    const journal::Counts c = j->counts();
    return metrics::PinCounts{
        static_cast<std::int64_t>(c.queued), static_cast<std::int64_t>(c.pinning),
        static_cast<std::int64_t>(c.pinned), static_cast<std::int64_t>(c.failed),
        static_cast<std::int64_t>(c.removed)};
  });
  metrics::node().set_reports_pending_source([weak]() -> std::int64_t {
    auto j = weak.lock();
    return j ? static_cast<std::int64_t>(j->counts().reports_pending) : 0;
  });
}

}  // namespace

common::Result<std::shared_ptr<journal::Journal>, Failure> open_journal(
    const common::NodeConfig& node) {
  journal::OpenReport found;
  journal::Options options = journal::Options::from(node);
  auto opened = journal::Journal::open(options, &found);
  bool durable = !node.state_dir.empty();
  if (!opened && falls_back_to_memory(node, opened.error())) {
    PIN_LOG_WARN(kTarget,
                 "{}: pins are kept in memory only, until the next start; set [node] state_dir "
                 "to a folder this node may write to keep them",
                 opened.error().message);
    // Only the options copy is cleared; node.state_dir keeps the path for the messages below.
    options.state_dir.clear();
    opened = journal::Journal::open(options, &found);
    durable = false;
  }
  // Reached with the first error when no fallback applied, or with the second when opening in
  // memory failed too.
  if (!opened) {
    const journal::Error& e = opened.error();
    // The lock error's message is printed as it stands, without the folder prefix used for other
    // errors.
    if (e.code == journal::ErrorCode::locked)
      return common::unexpected(Failure{"error: " + e.message + "\n"});
    return common::unexpected(Failure{"error: cannot open the pin journal in \"" + node.state_dir +
                                      "\": " + e.message + "\n"});
  }
  std::shared_ptr<journal::Journal> journal = std::move(opened).value();
  const journal::Counts counts = journal->counts();
  const std::string where = !durable ? std::string("in memory") : "in \"" + node.state_dir + "\"";
  PIN_LOG_INFO(kTarget,
               "pin journal {}: {} queued, {} pinned, {} failed, {} reports to send; {} pins that "
               "were running when the node stopped are queued again, {} failed",
               where, counts.queued, counts.pinned, counts.failed, counts.reports_pending,
               found.requeued, found.failed);
  read_metrics_from(journal, durable);
  return journal;
}

}  // namespace node
