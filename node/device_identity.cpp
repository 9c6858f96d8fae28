#include "node/device_identity.h"

#include <iostream>
#include <string>
#include <system_error>

namespace node {

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return {};
  return resolved;
}

stack::StackResult<std::optional<stack::DeviceObject>> load_device(
    const std::filesystem::path& desc_path, const std::filesystem::path& sec_path) {
  std::error_code ec;
  // The secret is only checked for presence: the node never signs with it.
  if (!std::filesystem::is_regular_file(desc_path, ec) ||
      !std::filesystem::is_regular_file(sec_path, ec))
    return std::optional<stack::DeviceObject>();
  STACK_TRY_ASSIGN(auto device, stack::read_device_desc(desc_path));
  STACK_TRY_ASSIGN(auto id, device.object_id());
  std::cout << "load anonymous device success! desc=" << desc_path.string()
            << ", id=" << id.to_base58() << std::endl;
  return std::optional<stack::DeviceObject>(std::move(device));
}

void load_device(common::Config& config, const std::filesystem::path& desc_dir) {
  const std::filesystem::path desc(stack::kDeviceDescPath);
  const std::filesystem::path sec(stack::kDeviceSecPath);
  if (desc_dir.empty()) {
    load_device_from(config, desc.string(), sec.string());
  } else {
    // Joined as text: the folder is the one given, as given.
    const std::string dir = desc_dir.string() + "/";
    load_device_from(config, dir + desc.filename().string(), dir + sec.filename().string());
  }
}

void load_device_from(common::Config& config, const std::string& desc_path,
                      const std::string& sec_path) {
  auto loaded = load_device(absolute_path(desc_path), absolute_path(sec_path));
  // Missing files and undecodable descriptions leave the configured identity in place.
  if (!loaded || !loaded.value()) return;
  const stack::DeviceObject& device = **loaded;
  auto id = device.object_id();
  if (!id) return;
  std::string device_text = id->to_base58();
  if (device_text != config.device_id) config.device_id = std::move(device_text);
  // A device that names no owner keeps the configured owner_id; its device id is still taken,
  // since the device itself was read correctly.
  if (device.desc.owner) {
    std::string owner_text = device.desc.owner->to_base58();
    if (owner_text != config.owner_id) config.owner_id = std::move(owner_text);
  }
}

}  // namespace node
