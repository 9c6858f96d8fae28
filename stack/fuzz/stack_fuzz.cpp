// libFuzzer entry for the stack's decoders; the build compiles this file once per target with
// one FUZZ_TARGET_<NAME> definition.
#include <cstddef>
#include <cstdint>

#include "stack/fuzz/fuzz_roundtrip.h"
#include "stack/standard_objects.h"

// Input that a decoder rejects counts as a pass, so `ok` turns false only when something decoded
// and then failed its round trip.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace stack;
  using namespace stack::fuzz;
  std::span<const std::uint8_t> in(data, size);
#if defined(FUZZ_TARGET_varint)
  bool ok = varint_roundtrip_holds(in);
#elif defined(FUZZ_TARGET_named_object)
  bool ok = frame_roundtrip_holds(in);
#elif defined(FUZZ_TARGET_device)
  bool ok = object_roundtrip_holds<DeviceObject>(in);
#elif defined(FUZZ_TARGET_people)
  bool ok = object_roundtrip_holds<PeopleObject>(in);
#elif defined(FUZZ_TARGET_app)
  bool ok = object_roundtrip_holds<AppObject>(in);
#elif defined(FUZZ_TARGET_file)
  bool ok = object_roundtrip_holds<FileObject>(in);
#elif defined(FUZZ_TARGET_object_map)
  bool ok = object_roundtrip_holds<ObjectMapObject>(in);
#elif defined(FUZZ_TARGET_object_map_body)
  // Starts at the map's content, without the object around it, so mutations reach that decoder
  // directly. Bytes left after the content are accepted.
  bool ok = content_roundtrip_holds<ObjectMapBodyContent>(in);
#else
#error "define one FUZZ_TARGET_<name>"
#endif
  // The trap turns a broken property into a crash, which libFuzzer reports along with the input.
  if (!ok) __builtin_trap();
  return 0;
}
