// libFuzzer entry for the stack's decoders; the build compiles this file once per target with
// one FUZZ_TARGET_<NAME> definition.
#include <cstddef>
#include <cstdint>

#include "stack/fuzz/fuzz_roundtrip.h"
#include "stack/standard_objects.h"
#include "stack/varint.h"

namespace stack::fuzz {
namespace {

[[maybe_unused]] int varint(const std::uint8_t* data, std::size_t size) {
  Reader r(std::span<const std::uint8_t>(data, size));
  auto v = read_varint(r);
  if (!v) return 0;
  std::uint8_t out[8];
  Writer w(out);
  if (!write_varint(w, *v) || w.written() > size - r.remaining()) fail();
  Reader back(std::span<const std::uint8_t>(out, w.written()));
  if (read_varint(back).value_or(~0ull) != *v) fail();
  return 0;
}

// Any object type, contents left encoded: re-encoding is stable and the id is computable.
[[maybe_unused]] int frame(const std::uint8_t* data, std::size_t size) {
  auto f = decode_frame_exact(std::span<const std::uint8_t>(data, size));
  if (!f) return 0;
  auto bytes = f->to_vec();
  if (!bytes) fail();
  auto again = decode_frame_exact(*bytes);
  if (!again) fail();
  auto bytes_again = again->to_vec();
  if (!bytes_again || *bytes_again != *bytes) fail();
  if (!f->object_id() || f->object_id().value() != again->object_id().value()) fail();
  return 0;
}

}  // namespace
}  // namespace stack::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace stack;
  using namespace stack::fuzz;
#if defined(FUZZ_TARGET_varint)
  return varint(data, size);
#elif defined(FUZZ_TARGET_named_object)
  return frame(data, size);
#elif defined(FUZZ_TARGET_device)
  return roundtrip_object<DeviceObject>(data, size);
#elif defined(FUZZ_TARGET_people)
  return roundtrip_object<PeopleObject>(data, size);
#elif defined(FUZZ_TARGET_app)
  return roundtrip_object<AppObject>(data, size);
#elif defined(FUZZ_TARGET_file)
  return roundtrip_object<FileObject>(data, size);
#elif defined(FUZZ_TARGET_object_map)
  return roundtrip_object<ObjectMapObject>(data, size);
#elif defined(FUZZ_TARGET_object_map_body)
  return roundtrip_content<ObjectMapBodyContent>(data, size);
#else
#error "define one FUZZ_TARGET_<name>"
#endif
}
