/*
 * Builds, prints and parses 16-byte ids with the time in the leading bytes and random bits behind
 * it. Everything is stored big-endian, so comparing bytes compares time first, then rand_a, then
 * rand_b. The generator relies on that order: it keeps the last time and random parts, and next()
 * either draws new ones or counts the old ones up.
 */
#include "journal/request_id.h"

#include <algorithm>

#include "common/text.h"

namespace journal {

namespace {

constexpr std::int64_t kMaxMs = (std::int64_t{1} << 48) - 1;
constexpr std::uint64_t kRandAMask = (std::uint64_t{1} << 12) - 1;
constexpr std::uint64_t kRandBMask = (std::uint64_t{1} << 62) - 1;
constexpr char kHex[] = "0123456789abcdef";

bool is_dash_position(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

// The version (7) and the variant (binary 10) take the high bits of bytes 6 and 8, and the casts
// drop higher bits. A rand_a of 0xabc becomes the bytes 0x7a 0xbc.
RequestId make(std::int64_t ms, std::uint64_t rand_a, std::uint64_t rand_b) {
  RequestId::Bytes b{};
  for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(i)] = std::uint8_t(ms >> (40 - 8 * i));
  b[6] = std::uint8_t(0x70 | ((rand_a >> 8) & 0x0f));
  b[7] = std::uint8_t(rand_a);
  b[8] = std::uint8_t(0x80 | ((rand_b >> 56) & 0x3f));
  for (int i = 0; i < 7; ++i)
    b[static_cast<std::size_t>(9 + i)] = std::uint8_t(rand_b >> (48 - 8 * i));
  return RequestId(b);
}

}  // namespace

std::string RequestId::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the ones
    // is_dash_position() tests.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0f];
  }
  return out;
}

std::optional<RequestId> RequestId::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes b{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_dash_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = common::hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // Even nibbles fill the high half: '4' then 'f' gives 0x40, then 0x4f.
    b[nibble / 2] = std::uint8_t(b[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return RequestId(b);
}

std::optional<RequestId> RequestId::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) return std::nullopt;
  Bytes b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return RequestId(b);
}

std::int64_t RequestId::unix_ms() const {
  std::int64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | bytes_[static_cast<std::size_t>(i)];
  return ms;
}

// The bytes after the time stay zero, version bits included, so the result sorts below what make()
// builds for the same millisecond, where byte 6 is at least 0x70.
RequestId RequestId::lowest_at(std::int64_t unix_ms) {
  Bytes b{};
  const std::int64_t ms = std::clamp<std::int64_t>(unix_ms, 0, kMaxMs);
  for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(i)] = std::uint8_t(ms >> (40 - 8 * i));
  return RequestId(b);
}

RequestIdGenerator::RequestIdGenerator() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(),
                     device(), device(), device(), device()};
  random_.seed(seed);
}

RequestIdGenerator::RequestIdGenerator(std::uint64_t seed) : random_(seed) {}

void RequestIdGenerator::fresh_random() {
  // The top bit of rand_a stays clear: room to count up within a millisecond without running
  // into the next one.
  rand_a_ = random_() & (kRandAMask >> 1);
  rand_b_ = random_() & kRandBMask;
}

RequestId RequestIdGenerator::next(std::int64_t unix_ms) {
  const std::int64_t ms = std::clamp<std::int64_t>(unix_ms, 0, kMaxMs);
  // last_ms_ starts at -1 and ms is at least 0, so the first call draws random parts.
  if (ms > last_ms_) {
    last_ms_ = ms;
    fresh_random();
  } else if (++rand_b_ > kRandBMask) {
    // Carry into rand_a, which ranks just above rand_b in the byte order.
    rand_b_ = 0;
    if (++rand_a_ > kRandAMask) {
      // 2^73 ids within one millisecond: move on to the next one.
      last_ms_ = std::min(last_ms_ + 1, kMaxMs);
      fresh_random();
    }
  }
  return make(last_ms_, rand_a_, rand_b_);
}

}  // namespace journal
