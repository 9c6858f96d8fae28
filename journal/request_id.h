// Request ids: UUID version 7 (RFC 9562), shown in the canonical 36-character text form. The
// first 48 bits are the creation time in Unix milliseconds, so ids sort by creation, both as
// bytes and as text; 74 random bits keep them unique across restarts and across a wiped state
// folder.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace journal {

class RequestId {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  RequestId() = default;  // all zero: no request
  explicit RequestId(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const { return bytes_; }
  // "01890a5d-ac96-774b-bcce-b302099a8057" (lower-case hex).
  std::string to_string() const;
  // The canonical text form (either case); nothing for any other text.
  static std::optional<RequestId> parse(std::string_view text);
  // Exactly 16 bytes; nothing otherwise.
  static std::optional<RequestId> from_bytes(std::span<const std::uint8_t> bytes);

  // The creation time in Unix milliseconds.
  std::int64_t unix_ms() const;
  // The smallest id with this time: every id made at `unix_ms` or later is not below it.
  static RequestId lowest_at(std::int64_t unix_ms);

  auto operator<=>(const RequestId&) const = default;

 private:
  Bytes bytes_{};
};

// Makes ids that only grow: within one millisecond, or when the clock goes back, the previous
// time is kept and the random part counts up. Not thread-safe (the journal's writer owns one).
class RequestIdGenerator {
 public:
  // Seeded from the operating system's random source.
  RequestIdGenerator();
  explicit RequestIdGenerator(std::uint64_t seed);

  RequestId next(std::int64_t unix_ms);

 private:
  void fresh_random();

  std::mt19937_64 random_;
  std::int64_t last_ms_ = -1;
  std::uint64_t rand_a_ = 0;  // 12 bits
  std::uint64_t rand_b_ = 0;  // 62 bits
};

}  // namespace journal
