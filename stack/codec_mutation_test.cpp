// Corrupted encodings of every object type, through every decoder: under the sanitizers this
// catches reads past the buffer, crashes and round-trip breaks in the normal test run, where the
// fuzzers do not run.
#include <gtest/gtest.h>

#include "stack/fuzz/fuzz_roundtrip.h"
#include "stack/standard_objects.h"
#include "stack/test_ids.h"

namespace stack {
namespace {

using Bytes = std::vector<std::uint8_t>;

using stack::test_util::id_of;

// Checks `holds` on the valid bytes and on their mutations.
template <class Check>
void check_mutations(const Bytes& valid, Check holds) {
  EXPECT_EQ(fuzz::first_broken_mutation(valid, holds), std::nullopt);
}

TEST(CodecMutations, StandardObjects) {
  auto device = new_device(id_of(1), PublicKey{0, Bytes(32, 2)}, 0, "u", "ood", 13300000000000000);
  device.desc.area = Area{1, 2, 3, 4};
  device.desc.expired_time = 1;
  device.body->content.endpoints = {"127.0.0.1:1318", "x"};
  device.body->user_data = Bytes{7, 7};
  device.desc_signs = std::vector<Signature>{{1, Bytes(8, 3)}};
  device.body_signs = std::vector<Signature>{};
  device.nonce = Nonce{};
  auto people = new_people(PublicKey{0, Bytes(32, 3)}, {id_of(4), id_of(5)}, "p", 1);
  auto app = new_app(id_of(1), "nimbra-upload");
  auto file = new_file(id_of(1), 3, HashValue{}, {id_of(6), id_of(7)}, 1);
  file.desc.ref_objs = std::vector<ReferenceEntry>{{id_of(8), id_of(9)}, {id_of(10), {}}};
  auto map = new_object_map(std::nullopt, {{"a", id_of(1)}, {"bb", id_of(2)}}, 1).value();

  using namespace fuzz;
  const Bytes dev_bytes = device.to_vec().value();
  check_mutations(dev_bytes, object_roundtrip_holds<DeviceObject>);
  check_mutations(dev_bytes, frame_roundtrip_holds);
  check_mutations(people.to_vec().value(), object_roundtrip_holds<PeopleObject>);
  check_mutations(app.to_vec().value(), object_roundtrip_holds<AppObject>);
  check_mutations(file.to_vec().value(), object_roundtrip_holds<FileObject>);
  check_mutations(file.to_vec().value(), frame_roundtrip_holds);
  check_mutations(map.to_vec().value(), object_roundtrip_holds<ObjectMapObject>);
  check_mutations(encode_to_vec(map.body->content).value(),
                  content_roundtrip_holds<ObjectMapBodyContent>);
  check_mutations(Bytes{0xC0, 0x00, 0x40, 0x00, 0x01}, varint_roundtrip_holds);
}

}  // namespace
}  // namespace stack
