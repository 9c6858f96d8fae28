// The settings object (type 50002): a map of string settings kept on the object stack. The
// node only reads it; the encoders serve the stand-in stack and tests.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "stack/cursor.h"
#include "stack/named_object.h"

namespace ood_lib {

inline constexpr std::uint16_t kSettingObjType = 50002;

using SettingMap = std::map<std::string, std::string>;

// The description content: the 32 raw bytes of id_hash, nothing else.
struct SettingDescContent {
  static constexpr std::uint16_t kObjType = kSettingObjType;
  static constexpr std::uint8_t kContentFormat = 0;
  stack::HashValue id_hash{};

  std::size_t raw_measure() const { return 32; }
  stack::StackResult<void> raw_encode(stack::Writer& w) const { return w.hash(id_hash); }
  static stack::StackResult<SettingDescContent> raw_decode(stack::Reader& r);
  bool operator==(const SettingDescContent&) const = default;
};

// The body content: a varint entry count, then per entry the key and the value, each str (u16
// length, UTF-8). On decode a repeated key takes the later value.
struct SettingBodyContent {
  static constexpr std::uint8_t kContentFormat = 0;
  SettingMap map;

  std::size_t raw_measure() const;
  stack::StackResult<void> raw_encode(stack::Writer& w) const;
  static stack::StackResult<SettingBodyContent> raw_decode(stack::Reader& r);
  bool operator==(const SettingBodyContent&) const = default;
};

using SettingObject = stack::NamedObject<SettingDescContent, SettingBodyContent>;

// Consumes the object and returns its map. InvalidData when the object has no body.
stack::StackResult<SettingMap> into_setting_map(SettingObject&& object);

// A settings object with a body holding `map` (for the stand-in stack and tests).
SettingObject new_setting_object(const stack::HashValue& id_hash, SettingMap map,
                                 std::uint64_t update_time);

}  // namespace ood_lib
