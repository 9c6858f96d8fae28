/*
 * Packs a pin report into bytes and unpacks it again, storing each leaf path as a difference from
 * the one before. Both directions walk the leaves in order and carry the previous path along, so a
 * leaf cannot be decoded without those ahead of it. Decoding goes through one Decoder that
 * consumes the input front to back, and the first failure ends it with a text naming the field or
 * the mismatch.
 */
#include "journal/report_codec.h"

#include <optional>

#include "common/byte_reader.h"
#include "common/varint.h"

namespace journal {

namespace {

constexpr std::uint8_t kVersion = 1;
// The fewest bytes a leaf can take: three one-byte varints.
constexpr std::size_t kMinLeafBytes = 3;

void put_str(std::vector<std::uint8_t>& out, std::string_view s) {
  common::varint_append(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Compares bytes, not characters, so the cut may fall inside a UTF-8 sequence; decoding joins the
// same bytes again.
std::size_t shared_prefix(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes) : in_(bytes) {}

  common::Result<std::uint64_t, std::string> number(const char* what) {
    auto v = common::varint_read(in_);
    if (!v) return common::unexpected(std::string("bad varint for ") + what);
    return *v;
  }

  common::Result<std::string, std::string> str(const char* what) {
    auto n = number(what);
    if (!n) return common::unexpected(std::move(n).error());
    // Compared as 64-bit before the cast below, so a huge length can neither be narrowed nor reach
    // read_bytes(), whose result is used unchecked.
    if (*n > in_.remaining()) {
      return common::unexpected(std::string(what) + " needs " + std::to_string(*n) + " bytes, " +
                                std::to_string(in_.remaining()) + " left");
    }
    auto bytes = in_.read_bytes(static_cast<std::size_t>(*n));
    return std::string(bytes->begin(), bytes->end());
  }

  common::ByteReader& reader() { return in_; }

 private:
  common::ByteReader in_;
};

}  // namespace

std::vector<std::uint8_t> encode_report(const common::CyfsPinInfo& info) {
  std::vector<std::uint8_t> out;
  // Only a guess to save reallocations: a quarter of each path is counted because shared prefixes
  // drop out. A wrong guess does not change the output.
  std::size_t estimate = 16 + info.id.size() + info.pubkey.size() + info.file_id.size();
  for (const auto& leaf : info.leafs) estimate += 8 + leaf.file_id.size() + leaf.path.size() / 4;
  out.reserve(estimate);
  out.push_back(kVersion);
  put_str(out, info.id);
  put_str(out, info.pubkey);
  put_str(out, info.file_id);
  common::varint_append(out, info.leafs.size());
  // Starts empty, so the first leaf shares 0 bytes. It is a view into info.leafs, which does not
  // change during the loop. After "a/b/c", the path "a/b" is stored as shared 3 with an empty
  // rest.
  std::string_view previous;
  for (const auto& leaf : info.leafs) {
    const std::size_t shared = shared_prefix(previous, leaf.path);
    common::varint_append(out, shared);
    put_str(out, std::string_view(leaf.path).substr(shared));
    put_str(out, leaf.file_id);
    previous = leaf.path;
  }
  return out;
}

common::Result<common::CyfsPinInfo, std::string> decode_report(
    std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  auto version = d.reader().read_u8();
  if (!version) return common::unexpected(std::string("empty report"));
  if (*version != kVersion)
    return common::unexpected("unknown report version " + std::to_string(*version));

  common::CyfsPinInfo info;
  auto id = d.str("id");
  if (!id) return common::unexpected(std::move(id).error());
  auto pubkey = d.str("pubkey");
  if (!pubkey) return common::unexpected(std::move(pubkey).error());
  auto file_id = d.str("file_id");
  if (!file_id) return common::unexpected(std::move(file_id).error());
  info.id = std::move(*id);
  info.pubkey = std::move(*pubkey);
  info.file_id = std::move(*file_id);

  auto count = d.number("leaf count");
  if (!count) return common::unexpected(std::move(count).error());
  // Checked before reserve(), so a damaged count cannot request a huge allocation. Dividing the
  // remaining bytes avoids the overflow that multiplying the count could cause: with 8 bytes left,
  // at most 2 leaves pass.
  if (*count > d.reader().remaining() / kMinLeafBytes) {
    return common::unexpected(std::to_string(*count) + " leaves cannot fit in " +
                              std::to_string(d.reader().remaining()) + " bytes");
  }
  info.leafs.reserve(static_cast<std::size_t>(*count));
  std::string previous;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto shared = d.number("shared prefix");
    if (!shared) return common::unexpected(std::move(shared).error());
    // substr() below would silently clamp a larger value and produce a wrong path instead of an
    // error.
    if (*shared > previous.size()) {
      return common::unexpected("leaf " + std::to_string(i) + " shares " + std::to_string(*shared) +
                                " bytes with a path of " + std::to_string(previous.size()));
    }
    auto rest = d.str("leaf path");
    if (!rest) return common::unexpected(std::move(rest).error());
    auto leaf_id = d.str("leaf file_id");
    if (!leaf_id) return common::unexpected(std::move(leaf_id).error());
    // With previous "a/b/c", shared 4 and rest "d", this gives "a/b/d".
    std::string path = previous.substr(0, static_cast<std::size_t>(*shared)) + *rest;
    // Copied before path is moved into the leaf on the next line.
    previous = path;
    info.leafs.push_back(common::LeafPinInfo{std::move(path), std::move(*leaf_id)});
  }
  // Leftover bytes mean the input does not match its own leaf count, so the whole report is
  // refused.
  if (!d.reader().empty()) {
    return common::unexpected(std::to_string(d.reader().remaining()) +
                              " bytes after the last leaf");
  }
  return info;
}

}  // namespace journal
