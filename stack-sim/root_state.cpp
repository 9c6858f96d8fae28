/*
 * Keeps per-application working copies of a tree as overlays on the stored one. Each request takes
 * the mutex, gets its environment through find(), which checks existence, owner and kind, and then
 * works on that environment's state. Reads go through view() and view_id(), which lay the
 * uncommitted changes over the store's current rows; writes touch only the overlay until commit()
 * hands it to the store. Single environments hold just the id of a loaded map and read its entries
 * from the store on each list().
 */
#include "stack-sim/root_state.h"

#include "stack/standard_objects.h"

namespace stack_sim {

using stack::ObjId;
using stack::StackError;
using stack::StackErrorCode;
using stack::StackResult;

namespace {

// Store key of the run counter from which next_sid_base derives its result.
constexpr const char* kSidEpochKey = "sid_epoch";

StackError error(StackErrorCode code, std::string msg) {
  return StackError(code, std::move(msg));
}

std::string_view type_name(EnvType type) {
  return type == EnvType::Path ? "path" : "single";
}

// Without `prev` no check is made. With it the element must exist and hold exactly that id; a
// directory node holds none, so callers that accept directories pass a node carrying the computed
// id.
StackResult<void> check_prev(const std::optional<Node>& cur, const std::optional<ObjId>& prev,
                             const std::string& path) {
  if (!prev) return {};
  if (cur && cur->value == prev) return {};
  return common::unexpected(error(StackErrorCode::NotMatch, "prev_value " + prev->to_base58() +
                                                                " is not the value at " + path));
}

}  // namespace

RootState::RootState(Store& store, std::uint64_t sid_base, Clock clock)
    : store_(store), clock_(std::move(clock)), next_sid_(sid_base + 1) {}

// Counts the runs on this store: the first gets epoch 1 and base 4294967296, the second twice
// that. The 20-bit mask keeps the base below 2^52.
StackResult<std::uint64_t> RootState::next_sid_base(Store& store) {
  STACK_TRY_ASSIGN(auto stored, store.get_meta(kSidEpochKey));
  const std::uint64_t epoch = (stored ? decode_u64(*stored) : 0) + 1;
  // Saved before the base is returned, so a run that ends early still uses up its epoch.
  STACK_TRY(store.set_meta(kSidEpochKey, encode_u64(epoch)));
  // 2^32 sessions per run; the ids stay far below 2^53 for a long time, so JSON readers that
  // use doubles read them exactly.
  return (epoch & 0xFFFFF) << 32;
}

StackResult<std::uint64_t> RootState::create_env(const ObjId& dec, EnvType type) {
  std::lock_guard lock(mutex_);
  // Checked before a session id is taken, so a refused request changes nothing.
  if (envs_.size() >= kMaxEnvs) {
    return common::unexpected(
        error(StackErrorCode::OutOfLimit, "too many open op envs; commit or abort some"));
  }
  const std::uint64_t sid = next_sid_++;
  Env env{dec, clock_(), {}};
  if (type == EnvType::Path) {
    env.state = PathEnv{};
  } else {
    env.state = SingleEnv{};
  }
  envs_.emplace(sid, std::move(env));
  return sid;
}

// The caller must hold mutex_. The pointer refers into envs_, so it is good only until that entry
// is erased or the lock is released.
StackResult<RootState::Env*> RootState::find(const ObjId& dec, std::uint64_t sid, EnvType type) {
  auto it = envs_.find(sid);
  if (it == envs_.end()) {
    return common::unexpected(error(
        StackErrorCode::NotFound,
        "op env " + std::to_string(sid) + " does not exist (never created, ended or discarded)"));
  }
  Env& env = it->second;
  // The owner is checked before the kind, so another application learns nothing about which kind
  // the environment is.
  if (env.owner != dec) {
    return common::unexpected(
        error(StackErrorCode::PermissionDenied,
              "op env " + std::to_string(sid) + " belongs to another application"));
  }
  const EnvType actual =
      std::holds_alternative<PathEnv>(env.state) ? EnvType::Path : EnvType::Single;
  if (actual != type) {
    return common::unexpected(
        error(StackErrorCode::InvalidParam, "op env " + std::to_string(sid) + " is a " +
                                                std::string(type_name(actual)) + " env, not a " +
                                                std::string(type_name(type)) + " env"));
  }
  // Reached only after all the checks pass, so refused requests do not keep an environment from
  // going idle.
  env.last_used = clock_();
  return &env;
}

// Looks up one element as the environment sees it. An empty result means absent; a Node without a
// value is a directory. The order matters: the element's own overlay entry wins, then a change
// above it, and the store is asked last.
StackResult<std::optional<Node>> RootState::view(const ObjId& dec, const Overlay& overlay,
                                                 const std::string& path) {
  if (auto it = overlay.find(path); it != overlay.end()) return it->second;
  // An overlay entry above the path replaced everything below it.
  if (overlay_covers(overlay, path)) return std::optional<Node>();
  // The root is a directory even when the application has stored nothing yet.
  if (path == "/") return std::optional<Node>(Node{});
  return store_.read_entry(dec, path);
}

// Computes the object-map id a directory would have with the pending changes applied.
StackResult<ObjId> RootState::view_id(const ObjId& dec, const Overlay& overlay,
                                      const std::string& path) {
  Rows rows;
  bool replaced_above = false;
  // If an element above was replaced or removed, the stored rows below it no longer count, and the
  // id is built from the overlay alone.
  for (const auto& a : ancestors(path)) replaced_above |= overlay.contains(a);
  if (!replaced_above) {
    STACK_TRY_ASSIGN(rows, store_.read_subtree(dec, path));
  }
  apply_overlay(rows, overlay, path);
  return tree_id(rows, path);
}

// A leaf gives its own id; a directory has none stored in its node, so it is computed from its
// content on each call.
StackResult<std::optional<ObjId>> RootState::get_by_path(const ObjId& dec, std::uint64_t sid,
                                                         const std::string& raw_path) {
  STACK_TRY_ASSIGN(std::string path, normalize_path(raw_path));
  std::lock_guard lock(mutex_);
  STACK_TRY_ASSIGN(Env * env, find(dec, sid, EnvType::Path));
  const Overlay& overlay = std::get<PathEnv>(env->state).overlay;
  STACK_TRY_ASSIGN(auto node, view(dec, overlay, path));
  if (!node) return std::optional<ObjId>();
  if (node->value) return node->value;
  STACK_TRY_ASSIGN(ObjId id, view_id(dec, overlay, path));
  return std::optional<ObjId>(id);
}

// Works in two phases: all refusals come first, then the overlay is changed. The result is empty
// when the leaf did not exist before.
StackResult<std::optional<ObjId>> RootState::set_with_path(const ObjId& dec, std::uint64_t sid,
                                                           const std::string& raw_path, ObjId value,
                                                           std::optional<ObjId> prev_value,
                                                           bool auto_insert) {
  STACK_TRY_ASSIGN(std::string path, normalize_path(raw_path));
  if (path == "/") {
    return common::unexpected(error(StackErrorCode::InvalidParam, "cannot set the root itself"));
  }
  std::lock_guard lock(mutex_);
  STACK_TRY_ASSIGN(Env * env, find(dec, sid, EnvType::Path));
  Overlay& overlay = std::get<PathEnv>(env->state).overlay;
  STACK_TRY_ASSIGN(auto cur, view(dec, overlay, path));
  if (cur && cur->is_dir()) {
    return common::unexpected(
        error(StackErrorCode::InvalidParam, path + " is a directory; remove it first"));
  }
  STACK_TRY(check_prev(cur, prev_value, path));
  // Check every parent before changing anything, so a refused set leaves the env as it was.
  std::vector<std::string> missing;
  // With "/a/b/c" and nothing there yet, the missing parents are recorded as empty directories; an
  // existing leaf among them refuses the set even with auto_insert.
  for (const auto& a : ancestors(path)) {
    STACK_TRY_ASSIGN(auto parent, view(dec, overlay, a));
    if (!parent) {
      if (!auto_insert) {
        return common::unexpected(
            error(StackErrorCode::NotFound, a + " does not exist (auto_insert is off)"));
      }
      missing.push_back(a);
    } else if (!parent->is_dir()) {
      return common::unexpected(
          error(StackErrorCode::InvalidParam, a + " holds a value and cannot contain " + path));
    }
  }
  for (const auto& a : missing) overlay_put(overlay, a, Node{});
  overlay_put(overlay, path, Node{value});
  return cur ? cur->value : std::optional<ObjId>();
}

StackResult<std::optional<ObjId>> RootState::remove_with_path(const ObjId& dec, std::uint64_t sid,
                                                              const std::string& raw_path,
                                                              std::optional<ObjId> prev_value) {
  STACK_TRY_ASSIGN(std::string path, normalize_path(raw_path));
  if (path == "/") {
    return common::unexpected(error(StackErrorCode::InvalidParam, "cannot remove the root itself"));
  }
  std::lock_guard lock(mutex_);
  STACK_TRY_ASSIGN(Env * env, find(dec, sid, EnvType::Path));
  Overlay& overlay = std::get<PathEnv>(env->state).overlay;
  STACK_TRY_ASSIGN(auto cur, view(dec, overlay, path));
  // Removing an absent element succeeds and returns nothing, unless the caller expected a value
  // there, which is a mismatch.
  if (!cur) {
    STACK_TRY(check_prev(cur, prev_value, path));
    return std::optional<ObjId>();
  }
  std::optional<ObjId> old = cur->value;
  if (!old) {
    // A directory's id has to be computed before the removal goes into the overlay, because
    // afterwards its content is gone from the view.
    STACK_TRY_ASSIGN(old, view_id(dec, overlay, path));
  }
  // Wrapping the id in a Node lets prev_value name a directory by its computed id as well as a
  // leaf.
  STACK_TRY(check_prev(Node{old}, prev_value, path));
  // An empty entry marks the removal. Dropping the key instead would let the stored element show
  // through again.
  overlay_put(overlay, path, std::nullopt);
  return old;
}

StackResult<CommitInfo> RootState::commit(const ObjId& dec, std::uint64_t sid) {
  std::lock_guard lock(mutex_);
  STACK_TRY_ASSIGN(Env * env, find(dec, sid, EnvType::Path));
  // Returns early when the store refuses, before the erase, so the changes stay in the environment
  // for another try.
  STACK_TRY_ASSIGN(CommitInfo info, store_.commit(dec, std::get<PathEnv>(env->state).overlay));
  envs_.erase(sid);
  return info;
}

// Reads the kind first and passes it to find(), so the kind check cannot fail while the owner
// check still applies. For an unknown id the guess is Path, and find() answers NotFound.
StackResult<void> RootState::abort(const ObjId& dec, std::uint64_t sid) {
  std::lock_guard lock(mutex_);
  auto it = envs_.find(sid);
  // Abort works on either kind of environment.
  const EnvType type = it != envs_.end() && std::holds_alternative<SingleEnv>(it->second.state)
                           ? EnvType::Single
                           : EnvType::Path;
  STACK_TRY(find(dec, sid, type));
  envs_.erase(sid);
  return {};
}

StackResult<void> RootState::load(const ObjId& dec, std::uint64_t sid, const ObjId& target) {
  std::lock_guard lock(mutex_);
  STACK_TRY_ASSIGN(Env * env, find(dec, sid, EnvType::Single));
  // Run only for its errors: the target must be readable as an object map. On failure an earlier
  // target stays in place.
  STACK_TRY(object_map_entries(store_, target));
  std::get<SingleEnv>(env->state).target = target;
  return {};
}

// Resolves the path from the loaded map on each call, one entry name per path element, and lists
// the map it ends at.
StackResult<std::vector<MapEntry>> RootState::list(const ObjId& dec, std::uint64_t sid,
                                                   const std::optional<std::string>& raw_path) {
  std::string path = "/";
  if (raw_path && !raw_path->empty()) {
    STACK_TRY_ASSIGN(path, normalize_path(*raw_path));
  }
  std::lock_guard lock(mutex_);
  STACK_TRY_ASSIGN(Env * env, find(dec, sid, EnvType::Single));
  const auto& target = std::get<SingleEnv>(env->state).target;
  if (!target) {
    return common::unexpected(error(StackErrorCode::ErrorState,
                                    "op env " + std::to_string(sid) + " has not been loaded"));
  }
  STACK_TRY_ASSIGN(ObjId map_id, descend(store_, *target, path));
  STACK_TRY_ASSIGN(auto entries, object_map_entries(store_, map_id));
  std::vector<MapEntry> out;
  out.reserve(entries.size());
  for (auto& [name, id] : entries) out.push_back(MapEntry{name, id});
  return out;
}

// Idle time is measured from the last accepted request. The limit itself counts as idle: exactly
// ten minutes is enough to be discarded.
std::size_t RootState::reap_idle() {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  return std::erase_if(envs_,
                       [&](const auto& kv) { return now - kv.second.last_used >= kIdleLimit; });
}

std::size_t RootState::env_count() {
  std::lock_guard lock(mutex_);
  return envs_.size();
}

}  // namespace stack_sim
