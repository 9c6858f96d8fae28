// The local stack's device identity files: the device description (an encoded device object)
// and the device secret.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "stack/standard_objects.h"

namespace stack {

inline constexpr const char* kDeviceDescPath = "/cyfs/etc/desc/device.desc";
inline constexpr const char* kDeviceSecPath = "/cyfs/etc/desc/device.sec";

// A description file larger than this is refused (OutOfLimit) before it is read.
inline constexpr std::uintmax_t kMaxDeviceDescSize = 1 << 20;

// Decodes a device object that spans all of `bytes`.
StackResult<DeviceObject> decode_device(std::span<const std::uint8_t> bytes);
// Reads and decodes a device description file. NotFound when it does not exist or is not a
// regular file, IoError when it cannot be read, otherwise the decode result.
StackResult<DeviceObject> read_device_desc(const std::filesystem::path& path);

// A device and its secret. The secret file holds the 32 raw secret bytes; the device's public
// key (kind 0) is the SHA-256 of the secret. Nothing is signed with it: it stands for the key
// pair of a real stack.
struct DeviceIdentity {
  DeviceObject device;
  std::array<std::uint8_t, 32> secret{};
};

// A fresh OOD device of `owner` with a random secret.
DeviceIdentity new_device_identity(const ObjId& owner, std::string name, std::uint64_t create_time);
// Writes the description and the secret (mode 0600), creating missing parent directories and
// replacing existing files.
StackResult<void> write_device_files(const DeviceIdentity& identity,
                                     const std::filesystem::path& desc_path,
                                     const std::filesystem::path& sec_path);

}  // namespace stack
