// Root-state operation environments. A path environment collects changes to its application's
// tree and applies them all at once on commit; a single-object environment loads one object map
// from the named-object store and lists its entries. Environments live in memory only: they
// belong to the application that created them, end on commit or abort, and are discarded after
// ten minutes without a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "stack-sim/store.h"
#include "stack-sim/tree.h"

namespace stack_sim {

enum class EnvType { Path, Single };

struct MapEntry {
  std::string name;
  stack::ObjId id;
  bool operator==(const MapEntry&) const = default;
};

class RootState {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes kIdleLimit{10};
  // Bounds the memory that clients who never end their environments can take.
  static constexpr std::size_t kMaxEnvs = 10000;

  // Session ids start at `sid_base` + 1 (see next_sid_base).
  RootState(Store& store, std::uint64_t sid_base, Clock clock = std::chrono::steady_clock::now);

  // A base for session ids that differs from every earlier run on the same store, so that a
  // client holding a session id from before a restart gets NotFound, not someone else's
  // environment.
  static stack::StackResult<std::uint64_t> next_sid_base(Store& store);

  // Every operation below names the requesting application `dec`; an environment of another
  // application is refused (PermissionDenied), an unknown or ended one is NotFound.
  stack::StackResult<std::uint64_t> create_env(const stack::ObjId& dec, EnvType type);

  // The value at `path`: a leaf's id, a directory's object-map id, or nothing.
  stack::StackResult<std::optional<stack::ObjId>> get_by_path(const stack::ObjId& dec,
                                                              std::uint64_t sid,
                                                              const std::string& path);
  // Sets the leaf at `path` and returns its previous value. With `prev_value` the current value
  // must equal it (NotMatch otherwise). Missing parents are created with `auto_insert`, else
  // NotFound. A directory is never replaced by a leaf, nor a leaf used as a parent.
  stack::StackResult<std::optional<stack::ObjId>> set_with_path(
      const stack::ObjId& dec, std::uint64_t sid, const std::string& path, stack::ObjId value,
      std::optional<stack::ObjId> prev_value, bool auto_insert);
  // Removes the element at `path` (a directory with everything below it) and returns its
  // value; nothing when it was absent.
  stack::StackResult<std::optional<stack::ObjId>> remove_with_path(
      const stack::ObjId& dec, std::uint64_t sid, const std::string& path,
      std::optional<stack::ObjId> prev_value);
  // Applies the changes atomically and ends the environment. On failure nothing is applied and
  // the environment stays open.
  stack::StackResult<CommitInfo> commit(const stack::ObjId& dec, std::uint64_t sid);
  stack::StackResult<void> abort(const stack::ObjId& dec, std::uint64_t sid);

  // Single-object environments: load an object map from the store, list the entries of it or of
  // a map below it (`path` names the entries to descend through; absent or "/" is the map).
  stack::StackResult<void> load(const stack::ObjId& dec, std::uint64_t sid,
                                const stack::ObjId& target);
  stack::StackResult<std::vector<MapEntry>> list(const stack::ObjId& dec, std::uint64_t sid,
                                                 const std::optional<std::string>& path);

  // Discards environments idle for kIdleLimit; returns how many.
  std::size_t reap_idle();
  std::size_t env_count();

 private:
  struct PathEnv {
    Overlay overlay;
  };
  struct SingleEnv {
    std::optional<stack::ObjId> target;
  };
  struct Env {
    stack::ObjId owner;
    std::chrono::steady_clock::time_point last_used;
    std::variant<PathEnv, SingleEnv> state;
  };

  stack::StackResult<Env*> find(const stack::ObjId& dec, std::uint64_t sid, EnvType type);
  stack::StackResult<std::optional<Node>> view(const stack::ObjId& dec, const Overlay& overlay,
                                               const std::string& path);
  stack::StackResult<stack::ObjId> view_id(const stack::ObjId& dec, const Overlay& overlay,
                                           const std::string& path);

  Store& store_;
  Clock clock_;
  std::mutex mutex_;  // guards envs_ and next_sid_; held across store calls (local disk only)
  std::map<std::uint64_t, Env> envs_;
  std::uint64_t next_sid_;
};

}  // namespace stack_sim
