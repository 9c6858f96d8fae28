// Shared fixtures of the stack-sim tests: a temporary folder and small named objects.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "stack/hash.h"
#include "stack/standard_objects.h"

namespace stack_sim::testing {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("stack-sim-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  // Writes `content` to `rel`, creating parent folders.
  std::filesystem::path write(const std::string& rel, const std::string& content) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

inline stack::ObjId id_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> a;
  a.fill(fill);
  return stack::ObjId(a);
}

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
