// The root state of one application is a tree of named elements: directories, and leaves that
// hold an object id. Stored flat, one row per element keyed by its absolute path ("/vood/<id>").
// This header has the path rules, the pending-change overlay of an environment and the object-map
// ids that a tree hashes to.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stack/obj_id.h"

namespace stack_sim {

// One element: a leaf when it holds a value, a directory otherwise.
struct Node {
  std::optional<stack::ObjId> value;
  bool is_dir() const { return !value.has_value(); }
  bool operator==(const Node&) const = default;
};

// Rows of a tree, keyed by absolute path. Byte order of the keys puts a parent before its
// children.
using Rows = std::map<std::string, Node>;

// Pending changes of an environment. Each entry replaces the element at its path and everything
// below it; nullopt removes them. So a directory in the overlay never shows elements of the
// committed tree below it.
using Overlay = std::map<std::string, std::optional<Node>>;

// Checks and canonicalises an absolute path: it starts with "/", has no empty, "." or ".."
// element, is valid UTF-8 without NUL, and is at most 4096 bytes. "/" is the root. A trailing "/"
// is dropped.
stack::StackResult<std::string> normalize_path(std::string_view path);
// `key` below `base` (both as the client sent them), normalised.
stack::StackResult<std::string> join_path(std::string_view base, std::string_view key);

// Proper ancestors of a normalised path, outermost first, without the root: "/a/b/c" gives
// "/a", "/a/b".
std::vector<std::string> ancestors(std::string_view path);
// True when `path` is `base` or lies below it.
bool is_within(std::string_view path, std::string_view base);
// For a range scan of the elements strictly below `base` (not the root): they are the keys k
// with base + "/" <= k < subtree_end(base).
std::string subtree_end(std::string_view base);

// Records `replacement` at `path`, dropping earlier overlay entries below it.
void overlay_put(Overlay& overlay, const std::string& path, std::optional<Node> replacement);
// Applies the overlay entries at or below `base` to `rows` (a tree at `base`).
void apply_overlay(Rows& rows, const Overlay& overlay, std::string_view base);
// True when an overlay entry at `path` or above it decides what `path` holds.
bool overlay_covers(const Overlay& overlay, std::string_view path);

// The id of the tree at `base` formed by `rows` (all at or below `base`): a leaf's value, or the
// id of an object map (no owner) whose entries are the children's ids, recursively.
stack::StackResult<stack::ObjId> tree_id(const Rows& rows, std::string_view base);

}  // namespace stack_sim
