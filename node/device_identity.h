// The node's device identity, taken at start-up from the local stack's device description
// files (stack::kDeviceDescPath and kDeviceSecPath) when object-stack support is on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/config.h"
#include "stack/device_file.h"

namespace node {

// An absolute path stays as it is; a relative one is resolved against the working directory,
// following symbolic links. Empty when that fails (for example, the path does not exist).
std::filesystem::path absolute_path(const std::filesystem::path& path);

// Loads the local stack's device: nothing when either file is missing or not a regular file,
// the decode error when the description does not decode, else the device. On success prints
// "load anonymous device success! desc=<desc path>, id=<device id>" on standard output.
stack::StackResult<std::optional<stack::DeviceObject>> load_device(
    const std::filesystem::path& desc_path, const std::filesystem::path& sec_path);

// Refreshes device_id and owner_id of `config` from the local stack's device: the description
// file and the secret beside it in `desc_dir` (the stack's own folder when empty). Missing files
// and a description that does not decode leave them as they are; a device that names no owner
// keeps the configured owner_id.
void load_device(common::Config& config, const std::filesystem::path& desc_dir = {});
// The same with both files named (relative paths resolve against the working directory).
void load_device_from(common::Config& config, const std::string& desc_path,
                      const std::string& sec_path);

}  // namespace node
