/*
 * Turns paths into canonical keys, edits flat rows and overlays keyed by them, and reduces the
 * rows of a tree to one object id. The functions after join_path expect normalised paths: they
 * compare and cut them as plain strings without checking. For the id, tree_id rebuilds the nesting
 * from the flat rows and node_id computes ids from the leaves up.
 */
#include "stack-sim/tree.h"

#include "common/text.h"
#include "stack/standard_objects.h"

namespace stack_sim {

using stack::ObjId;
using stack::StackError;
using stack::StackErrorCode;
using stack::StackResult;

namespace {

constexpr std::size_t kMaxPathLen = 4096;

StackError bad_path(std::string_view path, std::string_view why) {
  // The path itself may be invalid UTF-8; only its length goes into the message then.
  std::string shown = common::is_valid_utf8(path) && path.size() <= 256
                          ? "\"" + std::string(path) + "\""
                          : "of " + std::to_string(path.size()) + " bytes";
  return StackError(StackErrorCode::InvalidParam,
                    "invalid root-state path " + shown + ": " + std::string(why));
}

struct TreeNode {
  std::optional<ObjId> value;
  std::map<std::string, TreeNode> children;
};

// A directory's map needs its children's ids, hence the recursion before the map is built. The
// other map arguments are fixed, so equal trees get equal ids, and an empty directory gets the id
// of a map without entries.
StackResult<ObjId> node_id(const TreeNode& node) {
  if (node.value) return *node.value;
  std::map<std::string, ObjId> entries;
  for (const auto& [name, child] : node.children) {
    STACK_TRY_ASSIGN(entries[name], node_id(child));
  }
  STACK_TRY_ASSIGN(auto map, stack::new_object_map(std::nullopt, std::move(entries), 0));
  return map.object_id();
}

}  // namespace

StackResult<std::string> normalize_path(std::string_view path) {
  if (path.empty() || path.front() != '/')
    return common::unexpected(bad_path(path, "not absolute"));
  // Measured before a trailing "/" is dropped: 4097 bytes ending in "/" are refused.
  if (path.size() > kMaxPathLen) return common::unexpected(bad_path(path, "too long"));
  if (!common::is_valid_utf8(path) || path.find('\0') != std::string_view::npos) {
    return common::unexpected(bad_path(path, "not valid UTF-8 text"));
  }
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return std::string("/");
  std::size_t pos = 1;
  // With <= an empty last element is still seen: "/a//" is "/a/" by now, and the second round
  // starts at 3, which equals the size.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(pos, end - pos);
    if (seg.empty()) return common::unexpected(bad_path(path, "empty element"));
    if (seg == "." || seg == "..") return common::unexpected(bad_path(path, "\".\" or \"..\""));
    pos = end + 1;
  }
  return std::string(path);
}

StackResult<std::string> join_path(std::string_view base, std::string_view key) {
  STACK_TRY_ASSIGN(std::string b, normalize_path(base));
  if (key.empty()) return b;
  // The root becomes an empty string so that "/" and "x" join to "/x", not "//x".
  std::string joined = b == "/" ? std::string() : b;
  if (key.front() != '/') joined += '/';
  joined += key;
  // Checks what the key brought in, such as "..", and the joined length.
  return normalize_path(joined);
}

std::vector<std::string> ancestors(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t pos = path.find('/', 1); pos != std::string_view::npos;
       pos = path.find('/', pos + 1)) {
    out.emplace_back(path.substr(0, pos));
  }
  return out;
}

bool is_within(std::string_view path, std::string_view base) {
  if (base == "/") return true;
  if (!path.starts_with(base)) return false;
  // "/ab" starts with "/a" but does not lie below it; the character after the prefix decides.
  return path.size() == base.size() || path[base.size()] == '/';
}

std::string subtree_end(std::string_view base) {
  std::string end(base);
  // The character after "/" is "0", so "/a" gives "/a0", and keys starting with "/a/" sort before
  // that.
  end += static_cast<char>('/' + 1);
  return end;
}

void overlay_put(Overlay& overlay, const std::string& path, std::optional<Node> replacement) {
  auto it = overlay.upper_bound(path);
  while (it != overlay.end() && is_within(it->first, path)) it = overlay.erase(it);
  // A removal stays in the overlay as nullopt, because apply_overlay has to see it to erase rows.
  overlay[path] = std::move(replacement);
}

void apply_overlay(Rows& rows, const Overlay& overlay, std::string_view base) {
  // Key order puts "/a" before "/a/b", so the child's entry is added after its parent's and is not
  // erased by it.
  for (const auto& [path, replacement] : overlay) {
    if (!is_within(path, base)) continue;
    auto it = rows.lower_bound(path);
    while (it != rows.end() && is_within(it->first, path)) it = rows.erase(it);
    if (replacement) rows.emplace(path, *replacement);
  }
}

bool overlay_covers(const Overlay& overlay, std::string_view path) {
  // A removal counts too: the entry's presence is tested, not its value.
  if (overlay.contains(std::string(path))) return true;
  for (const auto& a : ancestors(path)) {
    if (overlay.contains(a)) return true;
  }
  return false;
}

StackResult<ObjId> tree_id(const Rows& rows, std::string_view base) {
  TreeNode root;
  // "/vood/x" at base "/vood" and "/x" at base "/" both leave "/x", so the walk starts at 1 either
  // way.
  const std::size_t skip = base == "/" ? 0 : base.size();
  for (const auto& [path, node] : rows) {
    if (!is_within(path, base)) continue;
    TreeNode* cur = &root;
    std::string_view rel = std::string_view(path).substr(skip);
    std::size_t pos = 1;
    while (pos <= rel.size()) {
      std::size_t end = rel.find('/', pos);
      if (end == std::string_view::npos) end = rel.size();
      // Creates parents that have no row of their own; without a value they count as directories.
      cur = &cur->children[std::string(rel.substr(pos, end - pos))];
      pos = end + 1;
    }
    cur->value = node.value;
  }
  return node_id(root);
}

}  // namespace stack_sim
