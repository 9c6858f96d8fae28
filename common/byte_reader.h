// A bounds-checked read cursor over a byte span, shared by the binary decoders in this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace common {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return pos_ == data_.size(); }

  std::optional<std::uint8_t> read_u8() {
    if (empty()) return std::nullopt;
    return data_[pos_++];
  }

  // The next `n` bytes, or nothing (and no advance) when fewer remain.
  std::optional<std::span<const std::uint8_t>> read_bytes(std::size_t n) {
    if (n > remaining()) return std::nullopt;
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace common
