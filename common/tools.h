// Device identity and path helpers of the node's start-up.
#pragma once

#include <filesystem>
#include <optional>

#include "stack/device_file.h"

namespace common {

// An absolute path stays as it is; a relative one is resolved against the working directory,
// following symbolic links. Empty when that fails (for example, the path does not exist).
std::filesystem::path absolute_path(const std::filesystem::path& path);

// Loads the local stack's device: nothing when either file is missing or not a regular file,
// the decode error when the description does not decode, else the device. On success prints
// "load anonymous device success! desc=<desc path>, id=<device id>" on standard output.
stack::StackResult<std::optional<stack::DeviceObject>> load_device(
    const std::filesystem::path& desc_path, const std::filesystem::path& sec_path);

}  // namespace common
