// libFuzzer entry for the decoders of the node's own objects; compiled once per target with one
// FUZZ_TARGET_<NAME> definition.
#include <cstddef>
#include <cstdint>

#include "ood-lib/settings_object.h"
#include "ood-lib/synced_file_info_object.h"
#include "stack/fuzz/fuzz_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ood_lib;
  using namespace stack::fuzz;
#if defined(FUZZ_TARGET_synced_file_info)
  return roundtrip_object<SyncedFileInfo>(data, size);
#elif defined(FUZZ_TARGET_synced_file_info_desc)
  return roundtrip_content<SyncedFileInfoDescContent>(data, size);
#elif defined(FUZZ_TARGET_settings)
  return roundtrip_object<SettingObject>(data, size);
#elif defined(FUZZ_TARGET_settings_body)
  return roundtrip_content<SettingBodyContent>(data, size);
#else
#error "define one FUZZ_TARGET_<name>"
#endif
}
