/*
 * Gives the simulator a device identity that survives restarts. load_or_create_device() reads the
 * encoded device and its secret from the store's metadata, or makes a new pair and saves it. Both
 * ways go through complete(), which derives the id, owner and encoded bytes from the identity, so
 * these fields agree with it. write_desc_dir() then exports the same identity as files.
 */
#include "stack-sim/identity.h"

#include <algorithm>

#include "stack/device_file.h"
#include "stack/stack_time.h"

namespace stack_sim {

using stack::ObjId;
using stack::StackError;
using stack::StackErrorCode;
using stack::StackResult;

namespace {

constexpr const char* kDeviceKey = "device";
constexpr const char* kSecretKey = "device_secret";

StackResult<SimDevice> complete(stack::DeviceIdentity identity) {
  SimDevice d;
  STACK_TRY_ASSIGN(d.id, identity.device.object_id());
  STACK_TRY_ASSIGN(d.raw, identity.device.to_vec());
  if (!identity.device.desc.owner) {
    return common::unexpected(
        StackError(StackErrorCode::InvalidData, "the stored device has no owner"));
  }
  d.owner = *identity.device.desc.owner;
  // The move comes last because the lines above still read from identity.
  d.identity = std::move(identity);
  return d;
}

}  // namespace

StackResult<SimDevice> load_or_create_device(Store& store, const ObjId& owner,
                                             bool* owner_mismatch) {
  STACK_TRY_ASSIGN(auto raw, store.get_meta(kDeviceKey));
  STACK_TRY_ASSIGN(auto secret, store.get_meta(kSecretKey));
  // A missing entry or a secret of another length leads to a new device, whereas a stored device
  // that does not decode is returned as an error and is not replaced.
  if (raw && secret && secret->size() == 32) {
    STACK_TRY_ASSIGN(auto device, stack::decode_device(*raw));
    stack::DeviceIdentity identity{std::move(device), {}};
    std::copy(secret->begin(), secret->end(), identity.secret.begin());
    STACK_TRY_ASSIGN(SimDevice d, complete(std::move(identity)));
    if (owner_mismatch != nullptr) *owner_mismatch = d.owner != owner;
    return d;
  }
  // The new device is built completely before anything is stored, so a failure in complete()
  // leaves the store as it was.
  auto identity = stack::new_device_identity(owner, "stack-sim", stack::stack_time_now());
  STACK_TRY_ASSIGN(SimDevice d, complete(std::move(identity)));
  // The secret first: a device without its secret is recreated on the next start.
  STACK_TRY(store.set_meta(kSecretKey, d.identity.secret));
  STACK_TRY(store.set_meta(kDeviceKey, d.raw));
  if (owner_mismatch != nullptr) *owner_mismatch = false;
  return d;
}

StackResult<void> write_desc_dir(const SimDevice& device, const std::filesystem::path& dir) {
  // The file names of the stack's own folder.
  return stack::write_device_files(device.identity,
                                   dir / std::filesystem::path(stack::kDeviceDescPath).filename(),
                                   dir / std::filesystem::path(stack::kDeviceSecPath).filename());
}

}  // namespace stack_sim
