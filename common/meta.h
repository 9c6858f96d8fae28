// Records exchanged between subsystems, and the JSON forms of the two HTTP replies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/pubkey.h"

namespace common {

// Reply of POST /pin/*object.
struct PacketRes {
  std::string pubkey;
  std::string file;
  std::string file_id;
  bool failed = false;
  std::string cause;

  std::string to_json() const;  // compact, keys in declaration order
  bool operator==(const PacketRes&) const = default;
};

// Storage statistics of the object stack.
struct OODStatus {
  std::uint64_t count = 0;
  std::uint64_t storage_size = 0;
  bool operator==(const OODStatus&) const = default;
};

// Reply of GET /ping.
struct PongState {
  OODStatus ood_status;
  bool pong = false;
  std::string cause;
  bool cyfs = false;
  std::string version;
  std::string date;

  std::string to_json() const;  // compact, keys in declaration order
  bool operator==(const PongState&) const = default;
};

// One entry below a published directory.
struct LeafPinInfo {
  std::string path;
  std::string file_id;
  bool operator==(const LeafPinInfo&) const = default;
};

// Result of publishing one path to the object stack.
struct PutObjectResponse {
  std::string file_id;
  std::vector<LeafPinInfo> leafs;
  Pubkey pubkey;
};

// A pin report, from the pin worker to the reporting thread. All fields empty means "a final
// failure, nothing to report".
struct CyfsPinInfo {
  std::string id;
  std::string pubkey;
  std::string file_id;
  std::vector<LeafPinInfo> leafs;
  bool operator==(const CyfsPinInfo&) const = default;
};

// Appends `s` to `out` as a JSON string literal: quotes, backslash and control characters
// escaped, well-formed UTF-8 written as it is, and each byte that is not part of valid UTF-8
// replaced by U+FFFD, so that the result is valid UTF-8 JSON whatever `s` holds.
void append_json_string(std::string& out, std::string_view s);

}  // namespace common
