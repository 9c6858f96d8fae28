// Corrupted encodings of the node's own objects through their decoders (see the fuzz targets):
// no crash, no read past the input, and whatever decodes round-trips.
#include <gtest/gtest.h>

#include "ood-lib/settings_object.h"
#include "ood-lib/synced_file_info_object.h"
#include "stack/fuzz/fuzz_roundtrip.h"

namespace ood_lib {
namespace {

using stack::fuzz::content_roundtrip_holds;
using stack::fuzz::first_broken_mutation;
using stack::fuzz::object_roundtrip_holds;

TEST(ObjectMutations, SyncedFileInfoAndSettings) {
  std::array<std::uint8_t, 32> a;
  a.fill(0x11);
  auto info = SyncedFileInfo::create_at(ObjId(a), "dir/file", UploadState::uploaded(ObjId(a)), {},
                                        {}, 4194304, 0, 1, 2);
  SyncedFileInfoDescContent full{"p", UploadState::code(7), ObjId(a), HashValue{}, 1u, 2u};
  auto settings = new_setting_object(HashValue{}, {{"a", "1"}, {"bb", "22"}}, 1);

  EXPECT_EQ(first_broken_mutation(info.to_vec().value(), object_roundtrip_holds<SyncedFileInfo>),
            std::nullopt);
  EXPECT_EQ(first_broken_mutation(stack::encode_to_vec(full).value(),
                                  content_roundtrip_holds<SyncedFileInfoDescContent>),
            std::nullopt);
  EXPECT_EQ(first_broken_mutation(settings.to_vec().value(), object_roundtrip_holds<SettingObject>),
            std::nullopt);
  EXPECT_EQ(first_broken_mutation(stack::encode_to_vec(settings.body->content).value(),
                                  content_roundtrip_holds<SettingBodyContent>),
            std::nullopt);
}

}  // namespace
}  // namespace ood_lib
