#include "ood_storage/ood_cli.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/debug_text.h"
#include "logger/logger.h"
#include "ood_storage/log_helper.h"
#include "ood_storage/shared_stack_ex.h"
#include "ood_storage/tree_walk.h"
#include "stack/standard_objects.h"

namespace ood_storage {

using ood_lib::SyncedFileInfo;
using ood_lib::store::KVStoreConnection;
using stack::ObjId;
using stack::StackError;
using stack::StackErrorCode;
using stack::StackResult;

namespace {

namespace fs = std::filesystem;

StackError not_valid(const std::string& text, const std::string& why) {
  return STACK_ERROR_HERE(StackErrorCode::InvalidParam,
                          "not valid file or dir " + text + ": " + why);
}

// The mount point with symlinks resolved as far as it exists, the rest normalised, no trailing
// separator.
StackResult<fs::path> resolved_mount(const std::string& text) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(text), ec);
  if (ec) return common::unexpected(not_valid(text, ec.message()));
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

}  // namespace

StackResult<std::string> resolve_path_in_mount(const std::string& mount_point,
                                               const std::string& local_path,
                                               const std::vector<std::string>& allowed_roots,
                                               std::string* outside) {
  // The file system would see only the text before a NUL, while the check sees all of it.
  if (local_path.find('\0') != std::string::npos)
    return common::unexpected(STACK_ERROR_HERE(StackErrorCode::InvalidParam,
                                               "not valid file or dir: the path holds a NUL"));
  STACK_TRY_ASSIGN(const fs::path root, resolved_mount(mount_point));
  // Every component must exist: a name that is missing now could be a link by the time the
  // stack reads it.
  std::error_code ec;
  const fs::path target = fs::canonical(fs::path(local_path), ec);
  if (ec) return common::unexpected(not_valid(local_path, ec.message()));
  // Component by component, so that "/data2" does not count as inside "/data".
  const auto within = [&target](const fs::path& base) {
    return std::mismatch(base.begin(), base.end(), target.begin(), target.end()).first ==
           base.end();
  };
  if (within(root)) return target.string();
  for (const std::string& allowed : allowed_roots) {
    // A root that cannot be resolved lets nothing in.
    auto resolved = resolved_mount(allowed);
    if (resolved && within(*resolved)) return target.string();
  }
  if (outside != nullptr) *outside = target.string();
  return common::unexpected(not_valid(local_path, "outside of the mount point " + mount_point));
}

std::string info_object_path(const ObjId& id) {
  return "/vood/" + id.to_base58();
}

std::string App::get_locker_name(const ObjId& id) {
  return "vood_" + id.to_base58();
}

stack::Task<std::shared_ptr<App>> App::create(std::shared_ptr<stack::StackClient> stack,
                                              ObjId app_id, SharedConfig config,
                                              AppOptions options) {
  CO_TRY_ASSIGN(auto meta_store, co_await MetaStore::create(stack));

  auto device = stack->local_device();
  if (!device)
    co_return common::unexpected(
        STACK_ERROR_HERE(StackErrorCode::NotFound, "the local device is not known"));
  if (!device->owner)
    co_return common::unexpected(
        STACK_ERROR_HERE(StackErrorCode::InvalidData,
                         "the local device " + device->device_id.to_base58() + " names no owner"));
  co_return std::make_shared<App>(Private{}, app_id, *device->owner, std::move(stack),
                                  std::move(meta_store), std::move(config), std::move(options));
}

namespace {

stack::Task<std::vector<stack::MapEntry>> load_and_list(stack::SingleOpEnv& env, ObjId id) {
  CO_TRY(co_await env.load(id));
  co_return co_await env.list();
}

// The entries of an object map, through a single-object environment of its own. The
// environment ends here, before the walk goes on: when a walk returns, nothing it opened is
// still open.
stack::Task<std::vector<stack::MapEntry>> list_object_map(stack::StackClient& client, ObjId id) {
  CO_TRY_ASSIGN(auto env, co_await client.root_state().create_single_op_env());
  auto entries = co_await load_and_list(env, id);
  // Only logged: the listing stands, and the stack discards an idle environment in the end.
  auto aborted = co_await env.abort();
  if (!aborted)
    PIN_LOG_WARN(kOodCliTarget, "abort of operation environment {} failed: {}", env.sid(),
                 aborted.error().to_string());
  co_return entries;
}

// The entry that names the info object of `id`, or nothing (with an info line) when there is
// none. Only an empty answer means "nothing recorded"; a failed look-up is an error.
stack::Task<std::optional<ObjId>> find_info_entry(stack::PathOpEnv& env, const ObjId& id) {
  CO_TRY_ASSIGN(const auto entry, co_await env.get_by_path(info_object_path(id)));
  if (!entry) PIN_LOG_INFO(kOodCliTarget, "can't find {} info object", id.to_base58());
  co_return entry;
}

// Forgets the record of `id` whose entry names `info`: the entry goes first, committed, and the
// info object after it. A failure before the commit changes nothing; after the commit the record
// is gone, so a failed delete of the object only leaves an orphaned object of a few bytes (and a
// later delete never finds an entry that names an object no longer there).
stack::Task<ObjId> remove_record(stack::PathOpEnv& env, KVStoreConnection& conn, ObjId id,
                                 ObjId info) {
  CO_TRY(co_await env.remove_with_path(info_object_path(id), std::nullopt));
  CO_TRY(co_await env.commit());
  auto deleted = co_await conn.delete_object(info);
  if (!deleted)
    PIN_LOG_WARN(kOodCliTarget, "the record of {} is gone, its info object {} stays: {}",
                 id.to_base58(), info.to_base58(), deleted.error().to_string());
  co_return id;
}

}  // namespace

stack::Task<common::PutObjectResponse> App::put(std::string path, common::Pubkey pubkey,
                                                common::PinProgress* progress) {
  VoodSharedCyfsStackClient client(stack_, app_id_);
  CO_TRY_ASSIGN(const ObjId ood, co_await client.resolve_ood(owner_));

  // The stack is handed the checked path with every link resolved, not the path as spelled: a
  // link on the spelled path could be pointed elsewhere between the check and the publish.
  // Without the check a ".." or a link in the path would publish files from anywhere.
  std::string outside;
  auto checked = resolve_path_in_mount(config_->mount_point, config_->mount_point + "/" + path,
                                       allowed_roots_, &outside);
  if (!checked && !outside.empty()) {
    // A link anyone who can write below the mount point could plant must not publish files
    // from elsewhere; an owner who linked another disk in learns here what to allow.
    PIN_LOG_WARN(kOodCliTarget,
                 "not pinning {}: it leads to {}, outside of the mount point {}; add that folder "
                 "to [node] allowed_roots to allow it",
                 common::quoted_debug(path), common::quoted_debug(outside),
                 common::quoted_debug(config_->mount_point));
  }
  CO_TRY_ASSIGN(std::string local_path, std::move(checked));
  if (path_checked_) path_checked_(local_path);
  CO_TRY_ASSIGN(const ObjId file_id, co_await publish_file(std::move(local_path)));

  if (progress != nullptr) progress->enter(common::PinPhase::walking);
  CO_TRY_ASSIGN(auto leafs, co_await publish_all(file_id, path, progress));
  if (progress != nullptr) progress->enter(common::PinPhase::recording);
  CO_TRY_ASSIGN(const SyncedFileInfo info, co_await upload_file(ood, file_id, std::move(path)));
  CO_TRY_ASSIGN(const ObjId recorded_id, info.file_id());
  co_return common::PutObjectResponse{recorded_id.to_base58(), std::move(leafs), std::move(pubkey)};
}

stack::Task<ObjId> App::publish_file(std::string local_path) {
  stack::PublishFileRequest request;
  request.owner = owner_;
  request.local_path = std::move(local_path);
  request.chunk_size = kChunkSize;
  request.chunk_method = 0;
  request.access = stack::AccessString::full();
  request.dec_id = app_id_;
  request.level = stack::NdnApiLevel::Ndc;
  request.flags = 0;
  auto client = stack_;
  co_return co_await client->publish_file(std::move(request));
}

stack::Task<std::vector<common::LeafPinInfo>> App::publish_all(ObjId id, std::string path,
                                                               common::PinProgress* progress) {
  auto client = stack_;
  WalkSteps steps;
  steps.open_access = [client](ObjId object) -> stack::Task<void> {
    stack::NonCommon noc;
    noc.level = stack::NonApiLevel::Noc;
    CO_TRY(co_await client->put_object(object, std::nullopt, stack::AccessString::full(), noc));
    co_return StackResult<void>{};
  };
  steps.list = [client](ObjId map) { return list_object_map(*client, map); };
  steps.progress = progress;
  // On the client's own strand, where the walk's requests go out without a hop.
  co_return co_await walk_tree(client->executor(), id, std::move(path), walk_in_flight_,
                               std::move(steps));
}

stack::Task<SyncedFileInfo> App::upload_file(ObjId ood, ObjId file_id, std::string path) {
  OOD_LOG_OBJECT(step, "upload_file " + ood.to_base58() + " " + file_id.to_base58() + " " + path);
  auto conn = meta_store_->create_connection_ref();
  CO_TRY_ASSIGN(auto guard,
                co_await meta_store_->create_path_op_env_named_locked(get_locker_name(file_id)));

  auto found = co_await get_info_object(guard.obj, *conn, file_id);
  if (found) co_return std::move(*found);
  if (found.error().code() != StackErrorCode::NotFound)
    co_return common::unexpected(std::move(found).error());

  auto info = SyncedFileInfo::create(file_id, std::move(path), ood_lib::UploadState::uploaded(ood),
                                     std::nullopt, std::nullopt, kChunkSize, 0);
  CO_TRY(co_await set_info_object(guard.obj, *conn, info));
  CO_TRY(co_await guard.obj.commit());
  co_return info;
}

stack::Task<SyncedFileInfo> App::get_info_object(stack::PathOpEnv& env, KVStoreConnection& conn,
                                                 ObjId id) {
  CO_TRY_ASSIGN(const auto entry, co_await find_info_entry(env, id));
  if (!entry)
    co_return common::unexpected(STACK_ERROR_HERE(StackErrorCode::NotFound,
                                                  "can't find " + id.to_base58() + " info object"));
  co_return co_await conn.get_object<SyncedFileInfo>(*entry);
}

stack::Task<void> App::set_info_object(stack::PathOpEnv& env, KVStoreConnection& conn,
                                       SyncedFileInfo info) {
  CO_TRY_ASSIGN(const ObjId file_id, info.file_id());
  CO_TRY_ASSIGN(const ObjId object_id, info.object_id());
  CO_TRY(co_await conn.put_object(info));
  CO_TRY(co_await env.set_with_path(info_object_path(file_id), object_id, std::nullopt, true));
  co_return StackResult<void>{};
}

stack::Task<ObjId> App::remove_object(stack::PathOpEnv& env, KVStoreConnection& conn, ObjId id) {
  const std::string path = info_object_path(id);
  CO_TRY_ASSIGN(const auto entry, co_await env.get_by_path(path));
  if (!entry)
    co_return common::unexpected(STACK_ERROR_HERE(
        StackErrorCode::NotFound, "can't find " + id.to_base58() + " info object entry"));

  co_return co_await remove_record(env, conn, id, *entry);
}

stack::Task<ObjId> App::delete_object(ObjId id) {
  auto conn = meta_store_->create_connection_ref();
  CO_TRY_ASSIGN(auto guard,
                co_await meta_store_->create_path_op_env_named_locked(get_locker_name(id)));
  // The entry alone decides: the info object it names need not be readable (or even there) for
  // the record to be forgotten.
  CO_TRY_ASSIGN(const auto entry, co_await find_info_entry(guard.obj, id));
  if (!entry) co_return id;
  co_return co_await remove_record(guard.obj, *conn, id, *entry);
}

namespace {

// Ends a read-only environment: aborted, a failed abort only logged (the stack discards an idle
// environment itself).
boost::asio::awaitable<void> end_reading(stack::PathOpEnv& env) {
  auto aborted = co_await env.abort();
  if (!aborted)
    PIN_LOG_WARN(kOodCliTarget, "abort of operation environment {} failed: {}", env.sid(),
                 aborted.error().to_string());
}

}  // namespace

stack::Task<RecordCheck> App::check_record(ObjId id) {
  auto client = stack_;
  const std::string path = info_object_path(id);
  CO_TRY_ASSIGN(auto env, co_await client->root_state().create_path_op_env());
  auto found = co_await env.get_by_path(path);
  if (!found || !*found) {
    co_await end_reading(env);
    CO_TRY(found);
    co_return RecordCheck{false, "the record " + path};
  }
  const ObjId info = **found;
  auto object = co_await client->get_object(info, std::nullopt);
  if (object) {
    co_await end_reading(env);
    co_return RecordCheck{true, {}};
  }
  if (object.error().code() != StackErrorCode::NotFound) {
    co_await end_reading(env);
    co_return common::unexpected(std::move(object).error());
  }
  // An entry that names an object no longer there goes, so that pinning again records anew
  // (the node's own cache may still hold the object and would take the record for whole).
  // Only if it still names that object: a pin recording it meanwhile wins.
  auto removed = co_await env.remove_with_path(path, info);
  if (!removed) {
    co_await end_reading(env);
    co_return common::unexpected(std::move(removed).error());
  }
  CO_TRY(co_await env.commit());
  co_return RecordCheck{false, "the info object " + info.to_base58()};
}

stack::Task<common::OODStatus> App::stats() {
  VoodSharedCyfsStackClient client(stack_, app_id_);
  CO_TRY_ASSIGN(const auto stat, co_await client->noc_stat());
  co_return common::OODStatus{stat.count, stat.storage_size};
}

stack::Task<VOODApp> VOODApp::create(SharedConfig config, boost::asio::any_io_executor executor,
                                     stack::StackClient::Options options, AppOptions app_options) {
  auto people = ObjId::from_base58(config->people_id);
  if (!people)
    co_return common::unexpected(
        STACK_ERROR_HERE(StackErrorCode::InvalidParam,
                         "invalid people_id " + config->people_id + ": " + people.error().msg()));
  CO_TRY_ASSIGN(const ObjId app_id, stack::derive_app_id(*people, kAppName));
  CO_TRY_ASSIGN(auto client,
                stack::StackClient::open(std::move(executor), app_id, std::move(options)));
  CO_TRY(co_await client->wait_online(std::chrono::seconds(config->online_timeout_secs())));
  CO_TRY_ASSIGN(auto app, co_await App::create(std::move(client), app_id, std::move(config),
                                               std::move(app_options)));
  co_return VOODApp(std::move(app));
}

stack::Task<common::OODStatus> VOODApp::status() const {
  auto app = app_;
  co_return co_await app->stats();
}

stack::Task<common::PutObjectResponse> VOODApp::put(std::string path, common::Pubkey pubkey,
                                                    common::PinProgress* progress) const {
  auto app = app_;
  co_return co_await app->put(std::move(path), std::move(pubkey), progress);
}

stack::Task<RecordCheck> VOODApp::check_record(ObjId id) const {
  auto app = app_;
  co_return co_await app->check_record(id);
}

stack::Task<ObjId> VOODApp::delete_object(ObjId id) const {
  auto app = app_;
  co_return co_await app->delete_object(id);
}

}  // namespace ood_storage
