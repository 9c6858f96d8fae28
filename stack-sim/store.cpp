/*
 * Keeps named objects, each application's tree of paths and a few metadata values in one SQLite
 * database. Objects are decoded and checked against their ids before the lock is taken, then
 * written in a transaction. Path changes arrive as an overlay that commit() applies together with
 * the recomputed root ids and the next revision, so they take effect as a unit. Object totals and
 * the revision are also held in memory, loaded by init() and changed only after the database write
 * has succeeded. Helpers ending in _locked take no lock themselves and rely on the caller for it.
 * The free functions at the end follow object maps through the public get_object().
 */
#include "stack-sim/store.h"

#include <system_error>
#include <type_traits>

#include "stack/named_object.h"
#include "stack/standard_objects.h"

namespace stack_sim {

using stack::ObjId;
using stack::StackError;
using stack::StackErrorCode;
using stack::StackResult;

namespace {

// SQLite failures become the store's I/O errors with SQLite's text.
template <class T>
StackResult<T> from_db(sqlite::Result<T> r) {
  if (!r) return common::unexpected(StackError(StackErrorCode::IoError, std::move(r).error().text));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

// Runs at each open, so every statement has to tolerate existing tables. A NULL value in entries
// marks a path that exists without an object id. Paths compare bytewise under SQLite's default
// collation, which the range conditions in the subtree queries depend on.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS objects(
  id BLOB PRIMARY KEY,
  bytes BLOB NOT NULL,
  access INTEGER NOT NULL,
  obj_type INTEGER NOT NULL,
  update_time INTEGER
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS entries(
  dec_id BLOB NOT NULL,
  path TEXT NOT NULL,
  value BLOB,
  PRIMARY KEY(dec_id, path)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS roots(
  dec_id BLOB PRIMARY KEY,
  root BLOB NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS meta(
  key TEXT PRIMARY KEY,
  value BLOB NOT NULL
) WITHOUT ROWID;
)sql";

// This key belongs to commit(). The stored value is read back only in init(), so a write through
// set_meta() would not reach revision_.
constexpr const char* kRevisionKey = "revision";

std::span<const std::uint8_t> id_bytes(const ObjId& id) {
  return id.bytes();
}

// Bytes that do not form an id are reported as InvalidData, which keeps damaged contents apart
// from the IoError of a failing database.
StackResult<ObjId> id_from_column(const std::vector<std::uint8_t>& bytes) {
  auto id = ObjId::from_bytes(bytes);
  if (!id)
    return common::unexpected(StackError(StackErrorCode::InvalidData, "corrupt id in store"));
  return id.value();
}

}  // namespace

// Writes the most significant byte first, filling from the end: 258 becomes six zero bytes, then
// 1, then 2. Stored revisions use this layout, so it must stay in step with decode_u64().
std::vector<std::uint8_t> encode_u64(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = std::uint8_t(v);
  return out;
}

// Shifts each byte in from the right, so 1 followed by 2 gives 1 * 256 + 2 = 258. Empty input
// gives 0, and with more than eight bytes the leading ones are shifted out.
std::uint64_t decode_u64(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (auto byte : bytes) v = (v << 8) | byte;
  return v;
}

std::string_view put_outcome_name(PutOutcome outcome) {
  switch (outcome) {
    case PutOutcome::Accept:
      return "Accept";
    case PutOutcome::Updated:
      return "Updated";
    case PutOutcome::AlreadyExists:
      return "AlreadyExists";
  }
  // Reached only if the value is none of the three enumerators above.
  return "Accept";
}

// Touches no store state, which is why the put methods can call it before taking the lock. It does
// not set access in the result, because put_locked() receives that separately.
StackResult<StoredObject> validate_object(const ObjId& id, std::span<const std::uint8_t> bytes) {
  auto frame = stack::decode_frame_exact(bytes);
  if (!frame) {
    return common::unexpected(
        StackError(StackErrorCode::InvalidFormat,
                   "object bytes do not decode as a named object: " + frame.error().to_string()));
  }
  auto computed = frame->object_id();
  if (!computed) {
    return common::unexpected(
        StackError(StackErrorCode::InvalidFormat,
                   "cannot compute the object's id: " + computed.error().to_string()));
  }
  // Undecodable bytes are an InvalidFormat error, whereas a sound object sent under the wrong id
  // is InvalidParam. The message names both ids so that the sender can compare them.
  if (computed.value() != id) {
    return common::unexpected(StackError(StackErrorCode::InvalidParam,
                                         "cyfs-object-id " + id.to_base58() +
                                             " is not the id of the object sent, which is " +
                                             computed->to_base58()));
  }
  if (frame->obj_type == stack::obj_type::kObjectMap) {
    // Object maps are walked by the single-object environments: refuse inconsistent ones here.
    auto map = stack::ObjectMapObject::from_bytes(bytes);
    // A map that fails to parse is turned into the same result type as one that fails
    // verification, so both leave through the single error below.
    StackResult<void> ok = map ? stack::verify_object_map(map.value())
                               : StackResult<void>(common::unexpected(map.error()));
    if (!ok) {
      return common::unexpected(StackError(StackErrorCode::InvalidFormat,
                                           "invalid object map: " + ok.error().to_string()));
    }
  }
  StoredObject out;
  out.bytes.assign(bytes.begin(), bytes.end());
  out.obj_type = frame->obj_type;
  // An object without a body has no update time, and put_locked() stores that as NULL.
  if (frame->body) out.update_time = frame->body->update_time;
  return out;
}

StackResult<std::unique_ptr<Store>> Store::open(const std::filesystem::path& dir) {
  std::error_code ec;
  // A directory that already exists is not an error here, so reopening takes the same path as
  // first use.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return common::unexpected(
        StackError(StackErrorCode::IoError, "cannot create " + dir.string() + ": " + ec.message()));
  }
  STACK_TRY_ASSIGN(auto db, from_db(sqlite::Db::open(dir / "stack-sim.db")));
  std::unique_ptr<Store> store(new Store(std::move(db)));
  STACK_TRY(store->init());
  return store;
}

// Runs without the lock, because open() has not handed the store to anyone yet. The schema must be
// in place before the totals and the revision can be read.
StackResult<void> Store::init() {
  STACK_TRY(from_db(db_->exec("PRAGMA journal_mode=WAL")));
  // In WAL mode this setting keeps the database consistent after a power loss, though the latest
  // commits may be missing. A crash of the process alone loses none.
  STACK_TRY(from_db(db_->exec("PRAGMA synchronous=NORMAL")));
  STACK_TRY(from_db(db_->exec(kSchema)));
  {
    STACK_TRY_ASSIGN(
        auto q,
        from_db(db_->prepare("SELECT count(*), coalesce(sum(length(bytes)), 0) FROM objects")));
    STACK_TRY_ASSIGN(bool row, from_db(q.step()));
    if (row) {
      stat_.count = static_cast<std::uint64_t>(q.column_int(0));
      stat_.storage_size = static_cast<std::uint64_t>(q.column_int(1));
    }
  }
  // A new database has no revision row, and revision_ then keeps its initial value.
  STACK_TRY_ASSIGN(auto rev, meta_locked(kRevisionKey));
  if (rev) revision_ = decode_u64(*rev);
  return {};
}

// An empty optional means the object is not stored, while an error means the lookup itself failed.
// Result columns count from 0 and bound parameters from 1, so the indexes below follow the order
// of the SELECT list.
StackResult<std::optional<StoredObject>> Store::get_locked(const ObjId& id) {
  STACK_TRY_ASSIGN(auto q,
                   from_db(db_->prepare("SELECT bytes, access, update_time, obj_type FROM objects "
                                        "WHERE id = ?1")));
  q.bind(1, id_bytes(id));
  STACK_TRY_ASSIGN(bool row, from_db(q.step()));
  if (!row) return std::optional<StoredObject>();
  StoredObject o;
  o.bytes = q.column_blob(0);
  o.access = static_cast<std::uint32_t>(q.column_int(1));
  if (!q.column_is_null(2)) o.update_time = static_cast<std::uint64_t>(q.column_int(2));
  o.obj_type = static_cast<std::uint16_t>(q.column_int(3));
  return std::optional<StoredObject>(std::move(o));
}

// Expects the lock and an open transaction. Changes to the totals go into added and not into
// stat_, because the transaction can still fail after this call.
StackResult<PutOutcome> Store::put_locked(const ObjId& id, const StoredObject& object,
                                          std::optional<std::uint32_t> access, NocStat& added) {
  STACK_TRY_ASSIGN(auto existing, get_locked(id));
  // Without an explicit access, an object already stored keeps its own and a new one gets the
  // default. Replacing the bytes therefore does not reset access.
  const std::uint32_t new_access = access.value_or(existing ? existing->access : kDefaultAccess);
  // Both bytes and access must match to count as already stored, and nothing is written then. A
  // change in access alone is an update.
  if (existing && existing->bytes == object.bytes && existing->access == new_access) {
    return PutOutcome::AlreadyExists;
  }
  STACK_TRY_ASSIGN(
      auto q, from_db(db_->prepare("INSERT OR REPLACE INTO objects(id, bytes, access, obj_type, "
                                   "update_time) VALUES(?1, ?2, ?3, ?4, ?5)")));
  q.bind(1, id_bytes(id)).bind(2, object.bytes).bind(3, std::int64_t{new_access});
  q.bind(4, std::int64_t{object.obj_type});
  if (object.update_time) {
    q.bind(5, static_cast<std::int64_t>(*object.update_time));
  } else {
    q.bind_null(5);
  }
  STACK_TRY(from_db(q.run()));
  if (existing) {
    // Going from 100 bytes to 70 adds 2^64 - 30 in 64-bit arithmetic. Adding that to stat_ later
    // wraps around to 30 less, so no signed type is needed.
    added.storage_size += object.bytes.size() - existing->bytes.size();  // modular: may shrink
    return PutOutcome::Updated;
  }
  added.count += 1;
  added.storage_size += object.bytes.size();
  return PutOutcome::Accept;
}

StackResult<PutOutcome> Store::put_object(const ObjId& id, std::span<const std::uint8_t> bytes,
                                          std::optional<std::uint32_t> access) {
  STACK_TRY_ASSIGN(StoredObject object, validate_object(id, bytes));
  std::lock_guard lock(mutex_);
  STACK_TRY_ASSIGN(auto tx, from_db(db_->begin()));
  NocStat added;
  STACK_TRY_ASSIGN(PutOutcome outcome, put_locked(id, object, access, added));
  STACK_TRY(from_db(tx.commit()));
  // The totals follow the commit, so an error at any earlier step returns with stat_ still
  // matching the last good state.
  stat_.count += added.count;
  stat_.storage_size += added.storage_size;
  return outcome;
}

// Stores a batch entirely or not at all. Everything is validated first, so one bad object stops
// the batch before the lock is taken or a row is written.
StackResult<void> Store::put_objects(const std::vector<NewObject>& objects, std::uint32_t access) {
  std::vector<StoredObject> validated;
  validated.reserve(objects.size());
  for (const auto& o : objects) {
    STACK_TRY_ASSIGN(auto v, validate_object(o.id, o.bytes));
    validated.push_back(std::move(v));
  }
  std::lock_guard lock(mutex_);
  STACK_TRY_ASSIGN(auto tx, from_db(db_->begin()));
  NocStat added;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // An id that occurs twice finds the row its first occurrence wrote in this same transaction,
    // so it adds to the count only once.
    STACK_TRY(put_locked(objects[i].id, validated[i], access, added));
  }
  STACK_TRY(from_db(tx.commit()));
  stat_.count += added.count;
  stat_.storage_size += added.storage_size;
  return {};
}

StackResult<PutOutcome> Store::update_access(const ObjId& id, std::uint32_t access) {
  std::lock_guard lock(mutex_);
  STACK_TRY_ASSIGN(auto existing, get_locked(id));
  if (!existing) {
    return common::unexpected(
        StackError(StackErrorCode::NotFound, "object " + id.to_base58() + " is not stored"));
  }
  // A metadata update always answers Updated, also when the access was already that value.
  if (existing->access == access) return PutOutcome::Updated;
  // The bytes stay as they are, so the totals need no correction.
  STACK_TRY_ASSIGN(auto q, from_db(db_->prepare("UPDATE objects SET access = ?2 WHERE id = ?1")));
  q.bind(1, id_bytes(id)).bind(2, std::int64_t{access});
  STACK_TRY(from_db(q.run()));
  return PutOutcome::Updated;
}

StackResult<std::optional<StoredObject>> Store::get_object(const ObjId& id) {
  std::lock_guard lock(mutex_);
  return get_locked(id);
}

StackResult<std::optional<std::vector<std::uint8_t>>> Store::delete_object(const ObjId& id) {
  std::lock_guard lock(mutex_);
  // RETURNING hands back the bytes of the very row being deleted, which saves a separate lookup.
  STACK_TRY_ASSIGN(auto q,
                   from_db(db_->prepare("DELETE FROM objects WHERE id = ?1 RETURNING bytes")));
  q.bind(1, id_bytes(id));
  STACK_TRY_ASSIGN(bool row, from_db(q.step()));
  if (!row) return std::optional<std::vector<std::uint8_t>>();
  auto bytes = q.column_blob(0);
  // SQLite keeps a column's value only until the next step, so the bytes are taken first. Outside
  // an explicit transaction a statement commits when it finishes, so it is run on before the
  // totals change.
  STACK_TRY(from_db(q.run()));
  stat_.count -= 1;
  stat_.storage_size -= bytes.size();
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

NocStat Store::stat() {
  std::lock_guard lock(mutex_);
  return stat_;
}

// Looks up the exact path only. An empty optional means there is no row, while a Node without a
// value means the row exists and holds NULL. A parent that has rows only below it also gives an
// empty optional.
StackResult<std::optional<Node>> Store::read_entry(const ObjId& dec, const std::string& path) {
  std::lock_guard lock(mutex_);
  STACK_TRY_ASSIGN(
      auto q, from_db(db_->prepare("SELECT value FROM entries WHERE dec_id = ?1 AND path = ?2")));
  q.bind(1, id_bytes(dec)).bind_text(2, path);
  STACK_TRY_ASSIGN(bool row, from_db(q.step()));
  if (!row) return std::optional<Node>();
  Node node;
  if (!q.column_is_null(0)) {
    STACK_TRY_ASSIGN(node.value, id_from_column(q.column_blob(0)));
  }
  return std::optional<Node>(node);
}

// Collects the base path and everything below it. For "/a" that includes "/a" and "/a/b", but not
// "/a-b", which sorts before the lower bound "/a/". The root needs its own query, because
// appending a slash to it would give "//".
StackResult<Rows> Store::subtree_locked(const ObjId& dec, const std::string& base) {
  const bool all = base == "/";
  STACK_TRY_ASSIGN(
      auto q, from_db(db_->prepare(all ? "SELECT path, value FROM entries WHERE dec_id = ?1"
                                       : "SELECT path, value FROM entries WHERE dec_id = ?1 AND "
                                         "(path = ?2 OR (path >= ?3 AND path < ?4))")));
  q.bind(1, id_bytes(dec));
  if (!all) q.bind_text(2, base).bind_text(3, base + "/").bind_text(4, subtree_end(base));
  Rows rows;
  for (;;) {
    STACK_TRY_ASSIGN(bool row, from_db(q.step()));
    if (!row) break;
    Node node;
    if (!q.column_is_null(1)) {
      STACK_TRY_ASSIGN(node.value, id_from_column(q.column_blob(1)));
    }
    rows.emplace(q.column_text(0), node);
  }
  return rows;
}

StackResult<Rows> Store::read_subtree(const ObjId& dec, const std::string& base) {
  std::lock_guard lock(mutex_);
  return subtree_locked(dec, base);
}

// Must select the same rows as subtree_locked(), so a change to one condition belongs in both.
// Matching no rows is a success.
StackResult<void> Store::delete_subtree_locked(const ObjId& dec, const std::string& base) {
  const bool all = base == "/";
  STACK_TRY_ASSIGN(auto q,
                   from_db(db_->prepare(all ? "DELETE FROM entries WHERE dec_id = ?1"
                                            : "DELETE FROM entries WHERE dec_id = ?1 AND "
                                              "(path = ?2 OR (path >= ?3 AND path < ?4))")));
  q.bind(1, id_bytes(dec));
  if (!all) q.bind_text(2, base).bind_text(3, base + "/").bind_text(4, subtree_end(base));
  return from_db(q.run());
}

StackResult<CommitInfo> Store::commit(const ObjId& dec, const Overlay& overlay) {
  std::lock_guard lock(mutex_);
  STACK_TRY_ASSIGN(auto tx, from_db(db_->begin()));
  std::size_t applied = 0;
  // Each overlay entry replaces a whole subtree: its rows are deleted, then at most one row is
  // inserted at its path. An entry without a replacement is a plain deletion. Order matters, since
  // "/a" clears everything below it and "/a/b" survives only if it is applied afterwards.
  for (const auto& [path, replacement] : overlay) {
    STACK_TRY(delete_subtree_locked(dec, path));
    if (replacement) {
      STACK_TRY_ASSIGN(
          auto q,
          from_db(db_->prepare("INSERT INTO entries(dec_id, path, value) VALUES(?1, ?2, ?3)")));
      q.bind(1, id_bytes(dec)).bind_text(2, path);
      if (replacement->value) {
        q.bind(3, id_bytes(*replacement->value));
      } else {
        q.bind_null(3);
      }
      STACK_TRY(from_db(q.run()));
    }
    ++applied;
    // The probe sees how many entries have been applied so far. If it returns an error, commit()
    // leaves before tx.commit() and revision_ stays unchanged.
    if (commit_probe_) STACK_TRY(commit_probe_(applied));
  }

  CommitInfo info;
  // Reads the tree back inside the transaction, so the new root covers the changes just made as
  // well as the paths the overlay did not touch.
  STACK_TRY_ASSIGN(Rows rows, subtree_locked(dec, "/"));
  STACK_TRY_ASSIGN(info.dec_root, tree_id(rows, "/"));
  {
    // This row has to be written before the roots are read below, or the overall root would be
    // built from the application's previous tree.
    STACK_TRY_ASSIGN(auto q, from_db(db_->prepare("INSERT OR REPLACE INTO roots(dec_id, root) "
                                                  "VALUES(?1, ?2)")));
    q.bind(1, id_bytes(dec)).bind(2, id_bytes(info.dec_root));
    STACK_TRY(from_db(q.run()));
  }
  // The whole root state: one directory per application, named by its id.
  Rows all;
  {
    STACK_TRY_ASSIGN(auto q, from_db(db_->prepare("SELECT dec_id, root FROM roots")));
    for (;;) {
      STACK_TRY_ASSIGN(bool row, from_db(q.step()));
      if (!row) break;
      STACK_TRY_ASSIGN(ObjId d, id_from_column(q.column_blob(0)));
      STACK_TRY_ASSIGN(ObjId r, id_from_column(q.column_blob(1)));
      all.emplace("/" + d.to_base58(), Node{r});
    }
  }
  STACK_TRY_ASSIGN(info.root, tree_id(all, "/"));
  // Only a candidate until the commit succeeds: if revision_ is 7 and the commit fails, the next
  // attempt uses 8 again. An empty overlay also advances the number.
  info.revision = revision_ + 1;
  {
    STACK_TRY_ASSIGN(
        auto q, from_db(db_->prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)")));
    q.bind_text(1, kRevisionKey).bind(2, encode_u64(info.revision));
    STACK_TRY(from_db(q.run()));
  }
  STACK_TRY(from_db(tx.commit()));
  revision_ = info.revision;
  return info;
}

std::uint64_t Store::revision() {
  std::lock_guard lock(mutex_);
  return revision_;
}

// Lists the applications that have a row in roots. commit() writes that row even for an empty
// tree, so an application stays listed after its last path is deleted.
StackResult<std::vector<ObjId>> Store::applications() {
  std::lock_guard lock(mutex_);
  STACK_TRY_ASSIGN(auto q, from_db(db_->prepare("SELECT dec_id FROM roots")));
  std::vector<ObjId> out;
  for (;;) {
    STACK_TRY_ASSIGN(bool row, from_db(q.step()));
    if (!row) break;
    STACK_TRY_ASSIGN(ObjId d, id_from_column(q.column_blob(0)));
    out.push_back(d);
  }
  return out;
}

StackResult<std::optional<std::vector<std::uint8_t>>> Store::get_meta(const std::string& key) {
  std::lock_guard lock(mutex_);
  return meta_locked(key);
}

// Kept apart from get_meta() so that init() can read the revision without locking.
StackResult<std::optional<std::vector<std::uint8_t>>> Store::meta_locked(const std::string& key) {
  STACK_TRY_ASSIGN(auto q, from_db(db_->prepare("SELECT value FROM meta WHERE key = ?1")));
  q.bind_text(1, key);
  STACK_TRY_ASSIGN(bool row, from_db(q.step()));
  if (!row) return std::optional<std::vector<std::uint8_t>>();
  return std::optional<std::vector<std::uint8_t>>(q.column_blob(0));
}

StackResult<void> Store::set_meta(const std::string& key, std::span<const std::uint8_t> value) {
  std::lock_guard lock(mutex_);
  STACK_TRY_ASSIGN(auto q,
                   from_db(db_->prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)")));
  q.bind_text(1, key).bind(2, value);
  return from_db(q.run());
}

// A missing object is NotFound and one of another type is NotMatch, so callers can tell the two
// apart. The lock is held only during get_object(), and decoding works on the copy it returned.
StackResult<std::map<std::string, ObjId>> object_map_entries(Store& store, const ObjId& id) {
  STACK_TRY_ASSIGN(auto stored, store.get_object(id));
  if (!stored) {
    return common::unexpected(
        StackError(StackErrorCode::NotFound, "object " + id.to_base58() + " is not stored"));
  }
  if (stored->obj_type != stack::obj_type::kObjectMap) {
    return common::unexpected(StackError(
        StackErrorCode::NotMatch, "object " + id.to_base58() + " is not an object map (type " +
                                      std::to_string(stored->obj_type) + ")"));
  }
  STACK_TRY_ASSIGN(auto map, stack::ObjectMapObject::from_bytes(stored->bytes));
  // A map without a body counts as an empty map, not as an error.
  if (!map.body) return std::map<std::string, ObjId>();
  return std::move(map.body->content.entries);
}

// Follows a path that starts with a slash, one map per segment. For "/a/b" it looks up "a" at
// positions 1 to 2, then "b" at 3 to 4, and stops at 5. "/" returns the root itself without
// reading it, and "/a/" ends at the same place as "/a".
StackResult<ObjId> descend(Store& store, const ObjId& root, const std::string& path) {
  ObjId cur = root;
  std::size_t pos = 1;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    // Each step needs the current object to be a map, so a path leading through another type fails
    // with NotMatch. The final object is not read and may be of any type.
    STACK_TRY_ASSIGN(auto entries, object_map_entries(store, cur));
    auto it = entries.find(path.substr(pos, end - pos));
    if (it == entries.end()) {
      return common::unexpected(
          StackError(StackErrorCode::NotFound,
                     "no entry " + path.substr(0, end) + " below " + root.to_base58()));
    }
    cur = it->second;
    pos = end + 1;
  }
  return cur;
}

// Taking the lock keeps the probe from being swapped during a commit. commit() calls it with the
// lock held, so a probe must not call store methods that lock. An empty function turns it off.
void Store::set_commit_probe(std::function<StackResult<void>(std::size_t)> probe) {
  std::lock_guard lock(mutex_);
  commit_probe_ = std::move(probe);
}

}  // namespace stack_sim
