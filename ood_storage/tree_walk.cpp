#include "ood_storage/tree_walk.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/spawn.h"
#include "stack/standard_objects.h"

namespace ood_storage {

namespace asio = boost::asio;
using stack::ObjId;
using stack::StackError;
using stack::StackErrorCode;
using stack::StackResult;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

bool is_folder(const ObjId& id) {
  return id.obj_type_code() == stack::obj_type::kObjectMap;
}

// One object of the tree as far as it is known. A folder's entries are appended together once
// its listing is in, so they are the consecutive nodes from `first_child` on.
struct Node {
  std::string path;
  ObjId id;
  std::size_t first_child = 0;
  std::size_t child_count = 0;
};

// The state of one walk. Its workers all run on one strand, so nothing here needs a lock.
struct Walk {
  Walk(const asio::any_io_executor& ex, WalkSteps s) : steps(std::move(s)), wake(ex), ended(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
    ended.expires_at(asio::steady_timer::time_point::max());
  }

  // A node and the steps it needs.
  void add(std::string path, const ObjId& id) {
    const std::size_t index = nodes.size();
    nodes.push_back(Node{std::move(path), id});
    to_open.push_back(index);
    if (is_folder(id)) to_list.push_back(index);
    if (steps.progress != nullptr) steps.progress->found();
  }

  WalkSteps steps;
  std::vector<Node> nodes;          // the root first
  std::deque<std::size_t> to_list;  // folders whose listing has not started
  std::deque<std::size_t> to_open;  // objects whose access update has not started
  std::size_t running = 0;          // steps started and not ended
  std::size_t workers = 0;          // workers not ended
  std::optional<StackError> error;  // the first failure
  // Some listing had a name with a "/" or a name twice: two objects may share a path.
  bool paths_may_repeat = false;
  asio::steady_timer wake;   // cancelled to have the idle workers look again
  asio::steady_timer ended;  // cancelled when the last worker ends
};

// Whether the names of one listing can give two objects of a walk the same path: a name holding
// a "/" (its path can be that of a deeper object), or a name listed twice. Without either, a path
// names one object.
bool names_may_repeat_paths(const std::vector<stack::MapEntry>& entries) {
  if (entries.size() < 2) return !entries.empty() && entries[0].name.find('/') != std::string::npos;
  std::vector<std::string_view> names;
  names.reserve(entries.size());
  for (const auto& entry : entries) {
    if (entry.name.find('/') != std::string::npos) return true;
    names.emplace_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// One entry per path, as a map from path to id would keep them: at the place of the path's first
// object, with the id of its last one (in depth-first order).
void one_leaf_per_path(std::vector<common::LeafPinInfo>& leafs) {
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(leafs.size());
  std::vector<bool> repeated(leafs.size(), false);
  for (std::size_t i = 0; i < leafs.size(); ++i) {
    const auto [at, inserted] = first.emplace(leafs[i].path, i);
    if (inserted) continue;
    leafs[at->second].file_id = leafs[i].file_id;
    repeated[i] = true;
  }
  first.clear();  // its keys view the paths about to move
  std::size_t kept = 0;
  for (std::size_t i = 0; i < leafs.size(); ++i)
    if (!repeated[i]) {
      if (kept != i) leafs[kept] = std::move(leafs[i]);
      ++kept;
    }
  leafs.resize(kept);
}

asio::awaitable<StackResult<void>> list_step(Walk& walk, std::size_t node) {
  const ObjId id = walk.nodes[node].id;  // copied: the nodes may move while the step waits
  CO_TRY_ASSIGN(auto entries, co_await walk.steps.list(id));
  walk.nodes[node].first_child = walk.nodes.size();
  walk.nodes[node].child_count = entries.size();
  if (!walk.paths_may_repeat) walk.paths_may_repeat = names_may_repeat_paths(entries);
  for (auto& entry : entries) {
    const std::string& parent = walk.nodes[node].path;
    std::string path;
    path.reserve(parent.size() + 1 + entry.name.size());
    path.append(parent).append(1, '/').append(entry.name);
    walk.add(std::move(path), entry.id);
  }
  co_return StackResult<void>{};
}

// Takes the next step until nothing is left to take and nothing runs that could add more, or
// until a step has failed. Listings go first: they are what gives the others work.
asio::awaitable<void> work(std::shared_ptr<Walk> walk) {
  while (!walk->error) {
    const bool listing = !walk->to_list.empty();
    if (!listing && walk->to_open.empty()) {
      if (walk->running == 0) break;
      co_await walk->wake.async_wait(kUseTuple);
      continue;
    }
    std::deque<std::size_t>& queue = listing ? walk->to_list : walk->to_open;
    const std::size_t node = queue.front();
    queue.pop_front();
    ++walk->running;
    StackResult<void> outcome;
    if (listing) {
      outcome = co_await list_step(*walk, node);
    } else {
      const ObjId id = walk->nodes[node].id;
      outcome = co_await walk->steps.open_access(id);
      if (outcome && walk->steps.progress != nullptr) walk->steps.progress->done();
    }
    --walk->running;
    if (!outcome && !walk->error) walk->error = std::move(outcome).error();
    // New work, a failure, or the end of the walk: every idle worker looks again.
    walk->wake.cancel();
  }
}

// The nodes below the root in depth-first pre-order, each folder's entries in listing order.
std::vector<common::LeafPinInfo> leafs_in_order(Walk& walk) {
  std::vector<common::LeafPinInfo> leafs;
  leafs.reserve(walk.nodes.size() - 1);
  struct Range {
    std::size_t next;
    std::size_t end;
  };
  std::vector<Range> open{
      {walk.nodes[0].first_child, walk.nodes[0].first_child + walk.nodes[0].child_count}};
  while (!open.empty()) {
    Range& range = open.back();
    if (range.next == range.end) {
      open.pop_back();
      continue;
    }
    Node& node = walk.nodes[range.next++];
    leafs.push_back(common::LeafPinInfo{std::move(node.path), node.id.to_base58()});
    if (node.child_count > 0)
      open.push_back(Range{node.first_child, node.first_child + node.child_count});
  }
  if (walk.paths_may_repeat) one_leaf_per_path(leafs);
  return leafs;
}

// The whole walk, on its strand.
stack::Task<std::vector<common::LeafPinInfo>> walk_here(asio::any_io_executor executor, ObjId root,
                                                        std::string root_path,
                                                        std::size_t max_in_flight,
                                                        WalkSteps steps) {
  auto walk = std::make_shared<Walk>(executor, std::move(steps));
  walk->add(std::move(root_path), root);
  walk->workers = std::max<std::size_t>(1, max_in_flight);
  for (std::size_t i = 0; i < walk->workers; ++i) {
    // A worker that throws (a programming error) ends the walk with its text instead of
    // leaving the others waiting.
    auto ended = [walk](std::exception_ptr thrown) {
      if (thrown && !walk->error)
        walk->error = StackError(StackErrorCode::InternalError,
                                 "walk step failed: " + common::describe_exception(thrown));
      walk->wake.cancel();
      if (--walk->workers == 0) walk->ended.cancel();
    };
    asio::co_spawn(executor, work(walk), asio::bind_executor(executor, std::move(ended)));
  }
  while (walk->workers > 0) co_await walk->ended.async_wait(kUseTuple);
  if (walk->error) co_return common::unexpected(*walk->error);
  co_return leafs_in_order(*walk);
}

}  // namespace

stack::Task<std::vector<common::LeafPinInfo>> walk_tree(asio::any_io_executor executor, ObjId root,
                                                        std::string root_path,
                                                        std::size_t max_in_flight,
                                                        WalkSteps steps) {
  auto walked = common::spawn_and_wait(
      executor, walk_here(executor, root, std::move(root_path), max_in_flight, std::move(steps)));
  auto outcome = co_await std::move(walked);
  if (!outcome)
    co_return common::unexpected(
        StackError(StackErrorCode::InternalError, "walk failed: " + outcome.error()));
  co_return std::move(outcome).value();
}

}  // namespace ood_storage
