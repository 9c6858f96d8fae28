// The node's application on the object stack: publishing paths below the mount point and
// recording them (App::put), forgetting a record (delete_object) and the stack's statistics.
//
// App holds the state and every step; VOODApp is the cheap shared handle the rest of the node
// keeps. Member coroutines that take references (the path environment, the store connection,
// the leaf map) must be awaited while those objects live, as every caller here does at once.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/config.h"
#include "common/meta.h"
#include "common/pin_progress.h"
#include "common/pubkey.h"
#include "ood-lib/synced_file_info_object.h"
#include "ood_storage/meta_store.h"
#include "stack/client.h"

namespace ood_storage {

inline constexpr std::string_view kOodCliTarget = "ood_storage::ood_cli";
// The name the node's application id is derived from, with the owner's people id.
inline constexpr std::string_view kAppName = "nimbra-upload";
inline constexpr std::uint32_t kChunkSize = 4 * 1024 * 1024;

using SharedConfig = std::shared_ptr<const common::Config>;
// Stack requests in flight at once while a published tree is walked, by default.
inline constexpr std::size_t kWalkInFlight = 16;

// What the node's own settings change in the application.
struct AppOptions {
  // Stack requests the walk of a published tree keeps in flight (1: one after another).
  std::size_t walk_in_flight = kWalkInFlight;
  // Folders outside the mount point into which a pinned path may lead through links.
  std::vector<std::string> allowed_roots;
};

// `local_path` with every symbolic link resolved and ".." applied: the path to hand to the stack.
// Fails with a message holding "not valid file or dir" unless that path exists and lies inside
// `mount_point` (or is the mount point) or inside one of `allowed_roots`, each checked the same
// way. A NUL is refused. When the path exists but leads elsewhere, `outside` (if given) receives
// where it leads.
stack::StackResult<std::string> resolve_path_in_mount(
    const std::string& mount_point, const std::string& local_path,
    const std::vector<std::string>& allowed_roots = {}, std::string* outside = nullptr);

// "/vood/<id in base58>": the root-state entry that names an id's info object.
std::string info_object_path(const stack::ObjId& id);

// What a recheck found of the record of a published object: whole, or what is missing of it.
struct RecordCheck {
  bool whole = false;
  std::string missing;  // when not whole: "the record /vood/<id>" or "the info object <id>"
};

class App {
  struct Private {};

 public:
  App(Private, stack::ObjId app_id, stack::ObjId owner, std::shared_ptr<stack::StackClient> stack,
      std::shared_ptr<MetaStore> meta_store, SharedConfig config, AppOptions options = {})
      : app_id_(app_id),
        owner_(owner),
        stack_(std::move(stack)),
        meta_store_(std::move(meta_store)),
        config_(std::move(config)),
        allowed_roots_(std::move(options.allowed_roots)),
        walk_in_flight_(std::max<std::size_t>(options.walk_in_flight, 1)) {}

  // Creates the meta store (loading the settings) and takes the owner from the local device the
  // client learned while coming online: NotFound without a device, InvalidData when the device
  // names no owner.
  static stack::Task<std::shared_ptr<App>> create(std::shared_ptr<stack::StackClient> stack,
                                                  stack::ObjId app_id, SharedConfig config,
                                                  AppOptions options = {});

  // Publishes mount_point + "/" + path (as resolve_path_in_mount resolves it), opens full access
  // on everything below it, and records an info object for the published id unless one exists.
  // A path that leads out of the mount point (and out of every allowed root) is refused with a
  // warning that says where it leads. A failed request anywhere ends the call with that error;
  // what was published stays published. `progress`, when given, is told of each phase and of the
  // walk's objects as they go.
  stack::Task<common::PutObjectResponse> put(std::string path, common::Pubkey pubkey,
                                             common::PinProgress* progress = nullptr);
  stack::Task<stack::ObjId> publish_file(std::string local_path);
  // Full access for `id` and every object below it (walk_tree, up to walk_in_flight requests at
  // once); the objects below it as the report lists them, each under `path` + "/" + its names.
  stack::Task<std::vector<common::LeafPinInfo>> publish_all(
      stack::ObjId id, std::string path, common::PinProgress* progress = nullptr);
  // Under the lock of `file_id`: the recorded info object, or a new one recorded and committed.
  stack::Task<ood_lib::SyncedFileInfo> upload_file(stack::ObjId ood, stack::ObjId file_id,
                                                   std::string path);

  // NotFound (and an info line) when no entry exists for `id`.
  stack::Task<ood_lib::SyncedFileInfo> get_info_object(stack::PathOpEnv& env,
                                                       ood_lib::store::KVStoreConnection& conn,
                                                       stack::ObjId id);
  // Stores the object and points its entry at it; the caller commits.
  stack::Task<void> set_info_object(stack::PathOpEnv& env, ood_lib::store::KVStoreConnection& conn,
                                    ood_lib::SyncedFileInfo info);
  // Removes the entry and commits, then deletes the info object it named (a failure of that last
  // step is only logged: the record is gone); NotFound when no entry exists.
  stack::Task<stack::ObjId> remove_object(stack::PathOpEnv& env,
                                          ood_lib::store::KVStoreConnection& conn, stack::ObjId id);
  // Forgets the record of `id` under its lock; succeeds with `id` also when nothing is recorded
  // (the look-up answered no entry). A failed look-up or removal is the error.
  stack::Task<stack::ObjId> delete_object(stack::ObjId id);
  // Whether the record of `id` is still on the stack: its entry names an info object, and that
  // object can be read from the stack itself (not from a cache). A failed request is the error.
  // Four requests: an environment, the look-up, the object, the environment's abort. An entry
  // whose object is gone is removed (a commit instead of the abort), so that pinning again
  // writes the record anew.
  stack::Task<RecordCheck> check_record(stack::ObjId id);
  stack::Task<common::OODStatus> stats();

  static std::string get_locker_name(const stack::ObjId& id);

  // Test seam: put calls `hook` with the checked path right before handing it to the stack, so
  // that a test can change the file system exactly there. Set it before any put runs.
  void set_path_checked_hook(std::function<void(const std::string&)> hook) {
    path_checked_ = std::move(hook);
  }
  // Test seam: the walk's bound of requests in flight (1: one after another). Set it before any
  // put runs.
  void set_walk_in_flight(std::size_t n) { walk_in_flight_ = n; }

  const stack::ObjId& app_id() const { return app_id_; }
  const stack::ObjId& owner() const { return owner_; }
  const std::shared_ptr<stack::StackClient>& stack() const { return stack_; }
  const std::shared_ptr<MetaStore>& meta_store() const { return meta_store_; }
  const SharedConfig& config() const { return config_; }

 private:
  const stack::ObjId app_id_;
  const stack::ObjId owner_;
  const std::shared_ptr<stack::StackClient> stack_;
  const std::shared_ptr<MetaStore> meta_store_;
  const SharedConfig config_;
  const std::vector<std::string> allowed_roots_;
  std::function<void(const std::string&)> path_checked_;
  std::size_t walk_in_flight_;
};

// A shared handle on an App; copies share it.
class VOODApp {
 public:
  // Parses people_id (InvalidParam when it is not an object id), derives the application id,
  // opens a client on `executor` and waits up to the configuration's time-out for the stack to
  // come online, then builds the App.
  static stack::Task<VOODApp> create(SharedConfig config, boost::asio::any_io_executor executor,
                                     stack::StackClient::Options options = {},
                                     AppOptions app_options = {});

  // App::stats, App::put and App::delete_object; each call holds the App until it ends.
  stack::Task<common::OODStatus> status() const;
  stack::Task<common::PutObjectResponse> put(std::string path, common::Pubkey pubkey,
                                             common::PinProgress* progress = nullptr) const;
  stack::Task<stack::ObjId> delete_object(stack::ObjId id) const;
  stack::Task<RecordCheck> check_record(stack::ObjId id) const;

  const std::shared_ptr<App>& app() const { return app_; }

 private:
  explicit VOODApp(std::shared_ptr<App> app) : app_(std::move(app)) {}
  std::shared_ptr<App> app_;
};

}  // namespace ood_storage
