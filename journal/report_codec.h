// The stored form of a pin report in the outbox. A report of a large folder holds thousands of
// leaves whose paths share long prefixes, so paths are front-coded: each stores how many leading
// bytes it shares with the previous path, then the rest.
//
//   u8 version (1)
//   str id, str pubkey, str file_id         str = varint length, then the bytes
//   varint leaf count
//   per leaf: varint shared, str rest of the path, str file_id
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/meta.h"
#include "common/result.h"

namespace journal {

std::vector<std::uint8_t> encode_report(const common::CyfsPinInfo& info);

// Every length is checked against what is left; the error says what did not fit.
common::Result<common::CyfsPinInfo, std::string> decode_report(std::span<const std::uint8_t> bytes);

}  // namespace journal
