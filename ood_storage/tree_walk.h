// The walk of a published tree: full access on the root and on every object below it, and the
// list of the objects below it (the leaf list of a pin's report).
//
// The walk keeps up to a given number of stack requests in flight instead of making them one
// after another, and still gives exactly what the plain depth-first walk gives: the same steps,
// once per object (an object that appears under two names is visited under both), and the leaf
// list in the same order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/meta.h"
#include "common/pin_progress.h"
#include "stack/client.h"

namespace ood_storage {

// What the walk asks of the stack about one object.
struct WalkSteps {
  // Opens full access on the object.
  std::function<stack::Task<void>(stack::ObjId)> open_access;
  // The entries of an object map, in the order the stack names them.
  std::function<stack::Task<std::vector<stack::MapEntry>>(stack::ObjId)> list;
  // When set, told of every object found (the root included) and of every access opened, as
  // the walk goes: how far a running pin has come.
  common::PinProgress* progress = nullptr;
};

// Opens access on `root` and on everything below it, listing every object map it meets, with at
// most `max_in_flight` steps running at once (at least one). Returns the objects below the root
// in depth-first pre-order, each folder's entries in the order its listing names them, each with
// its path: `root_path` + "/" + the names on the way. Should two objects come to the same path
// (a name with a "/" in it, a name listed twice), the path is listed once, where it first came,
// with the id of the last object that had it.
//
// The first failed step ends the walk with its error: no further step starts, and the walk
// returns only once the steps already running have ended, so nothing of it is left running.
// The steps run on `executor`, which must not run two handlers at once (a strand); a step may
// keep state of its own there without a lock.
stack::Task<std::vector<common::LeafPinInfo>> walk_tree(boost::asio::any_io_executor executor,
                                                        stack::ObjId root, std::string root_path,
                                                        std::size_t max_in_flight, WalkSteps steps);

}  // namespace ood_storage
