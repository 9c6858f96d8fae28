// The stand-in stack's persistent state in one SQLite file: the named-object store, the root
// state of every application with its revision and root ids, and a few settings of the sim
// itself (its device). Every public method is thread-safe (one mutex serialises the
// connection) and every write is one transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sqlite/sqlite_db.h"
#include "stack-sim/tree.h"
#include "stack/obj_id.h"

namespace stack_sim {

// Access values as decimal numbers on the wire.
inline constexpr std::uint32_t kFullAccess = 16777215;
inline constexpr std::uint32_t kDefaultAccess = 14680031;

struct StoredObject {
  std::vector<std::uint8_t> bytes;
  std::uint32_t access = kDefaultAccess;
  std::optional<std::uint64_t> update_time;  // the body's update time, when it has a body
  std::uint16_t obj_type = 0;
};

// What a put did: stored a new object, changed a stored one (bytes or access), or nothing.
enum class PutOutcome { Accept, Updated, AlreadyExists };
std::string_view put_outcome_name(PutOutcome outcome);  // "Accept", "Updated", "AlreadyExists"

struct NocStat {
  std::uint64_t count = 0;
  std::uint64_t storage_size = 0;  // sum of the stored objects' byte sizes
};

struct CommitInfo {
  stack::ObjId root;      // id of the whole root state (all applications)
  stack::ObjId dec_root;  // id of the committing application's tree
  std::uint64_t revision = 0;
};

// Checks that `bytes` are one named object whose id is `id`. InvalidFormat when they do not
// decode (an object map must also match its description), InvalidParam when the id differs.
stack::StackResult<StoredObject> validate_object(const stack::ObjId& id,
                                                 std::span<const std::uint8_t> bytes);

class Store;

// Big-endian 8-byte form of the counters kept with set_meta.
std::vector<std::uint8_t> encode_u64(std::uint64_t v);
std::uint64_t decode_u64(std::span<const std::uint8_t> bytes);

// The entries of a stored object map. NotFound when `id` is not stored, NotMatch when it is not
// an object map.
stack::StackResult<std::map<std::string, stack::ObjId>> object_map_entries(Store& store,
                                                                           const stack::ObjId& id);
// The id reached from object map `root` by following the entry names of `path` ("/" is `root`).
stack::StackResult<stack::ObjId> descend(Store& store, const stack::ObjId& root,
                                         const std::string& path);

class Store {
 public:
  // Opens or creates "<dir>/stack-sim.db", creating `dir` when missing.
  static stack::StackResult<std::unique_ptr<Store>> open(const std::filesystem::path& dir);

  // Named-object store. put_object validates the bytes first; `access` absent keeps a stored
  // object's access (or gives a new one the default).
  stack::StackResult<PutOutcome> put_object(const stack::ObjId& id,
                                            std::span<const std::uint8_t> bytes,
                                            std::optional<std::uint32_t> access);
  // Several validated objects in one transaction (a published tree).
  struct NewObject {
    stack::ObjId id;
    std::vector<std::uint8_t> bytes;
  };
  stack::StackResult<void> put_objects(const std::vector<NewObject>& objects, std::uint32_t access);
  // Changes only the access of a stored object (always Updated); NotFound when it is not stored.
  stack::StackResult<PutOutcome> update_access(const stack::ObjId& id, std::uint32_t access);
  stack::StackResult<std::optional<StoredObject>> get_object(const stack::ObjId& id);
  // The removed object's bytes, or nothing when it was not stored.
  stack::StackResult<std::optional<std::vector<std::uint8_t>>> delete_object(
      const stack::ObjId& id);
  NocStat stat();

  // Root state of application `dec`, as committed.
  stack::StackResult<std::optional<Node>> read_entry(const stack::ObjId& dec,
                                                     const std::string& path);
  // The committed elements at and below `base`.
  stack::StackResult<Rows> read_subtree(const stack::ObjId& dec, const std::string& base);
  // Applies an environment's changes in one transaction, advances the revision and records the
  // new root ids. On failure nothing is applied.
  stack::StackResult<CommitInfo> commit(const stack::ObjId& dec, const Overlay& overlay);
  // The latest committed revision (0 before the first commit).
  std::uint64_t revision();
  // The applications that have committed a tree.
  stack::StackResult<std::vector<stack::ObjId>> applications();

  // Small persistent values of the sim itself.
  stack::StackResult<std::optional<std::vector<std::uint8_t>>> get_meta(const std::string& key);
  stack::StackResult<void> set_meta(const std::string& key, std::span<const std::uint8_t> value);

  // Test hook: called inside commit after each applied overlay entry; an error aborts the
  // commit there.
  void set_commit_probe(std::function<stack::StackResult<void>(std::size_t applied)> probe);

 private:
  explicit Store(std::unique_ptr<sqlite::Db> db) : db_(std::move(db)) {}
  stack::StackResult<void> init();
  stack::StackResult<std::optional<std::vector<std::uint8_t>>> meta_locked(const std::string& key);
  stack::StackResult<std::optional<StoredObject>> get_locked(const stack::ObjId& id);
  stack::StackResult<PutOutcome> put_locked(const stack::ObjId& id, const StoredObject& object,
                                            std::optional<std::uint32_t> access, NocStat& delta);
  stack::StackResult<Rows> subtree_locked(const stack::ObjId& dec, const std::string& base);
  stack::StackResult<void> delete_subtree_locked(const stack::ObjId& dec, const std::string& base);

  std::mutex mutex_;
  std::unique_ptr<sqlite::Db> db_;
  NocStat stat_;  // kept in step with the objects table
  std::uint64_t revision_ = 0;
  std::function<stack::StackResult<void>(std::size_t)> commit_probe_;
};

}  // namespace stack_sim
