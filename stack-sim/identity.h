// The sim's own device: created once, owned by the configured people id, kept in the store.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "stack-sim/store.h"
#include "stack/device_file.h"

namespace stack_sim {

struct SimDevice {
  stack::DeviceIdentity identity;
  stack::ObjId id;
  stack::ObjId owner;
  std::vector<std::uint8_t> raw;  // the encoded device object
};

// Loads the device kept in the store, or creates and keeps one owned by `owner` on the first
// start. A later start keeps the stored device whatever `owner` says (`owner_mismatch` tells).
stack::StackResult<SimDevice> load_or_create_device(Store& store, const stack::ObjId& owner,
                                                    bool* owner_mismatch = nullptr);

// Writes device.desc and device.sec into `dir`.
stack::StackResult<void> write_desc_dir(const SimDevice& device, const std::filesystem::path& dir);

}  // namespace stack_sim
