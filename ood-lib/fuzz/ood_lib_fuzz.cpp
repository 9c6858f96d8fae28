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
  std::span<const std::uint8_t> in(data, size);
#if defined(FUZZ_TARGET_synced_file_info)
  bool ok = object_roundtrip_holds<SyncedFileInfo>(in);
#elif defined(FUZZ_TARGET_synced_file_info_desc)
  bool ok = content_roundtrip_holds<SyncedFileInfoDescContent>(in);
#elif defined(FUZZ_TARGET_settings)
  bool ok = object_roundtrip_holds<SettingObject>(in);
#elif defined(FUZZ_TARGET_settings_body)
  bool ok = content_roundtrip_holds<SettingBodyContent>(in);
#else
#error "define one FUZZ_TARGET_<name>"
#endif
  if (!ok) __builtin_trap();
  return 0;
}
