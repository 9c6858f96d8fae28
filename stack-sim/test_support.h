// Shared fixtures of the stack-sim tests: a temporary folder and small named objects.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "stack/hash.h"
#include "stack/standard_objects.h"
#include "stack/test_ids.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace stack_sim::testing {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("stack_sim_test") {}

  std::filesystem::path operator/(const std::string& rel) const { return path() / rel; }

  // Writes `content` to `rel`, creating parent folders.
  std::filesystem::path write(const std::string& rel, const std::string& content) const {
    const auto p = path() / rel;
    test_support::write_file(p, content);
    return p;
  }
};

using stack::test_util::id_of;

// A small object with a body; `update_time` changes its bytes but not its id.
struct TestObject {
  stack::ObjId id;
  Bytes bytes;
};
inline TestObject file_object(std::uint8_t seed, std::uint64_t update_time = 1) {
  const Bytes content(5, seed);
  auto chunk = stack::chunk_id(content).value();
  auto obj =
      stack::new_file(id_of(0x42), content.size(), stack::sha256(content), {chunk}, update_time);
  return TestObject{obj.object_id().value(), obj.to_vec().value()};
}

}  // namespace stack_sim::testing
