/*
 * Turns settings objects into bytes and back, and builds or unpacks the whole object. raw_measure
 * counts the bytes raw_encode writes and raw_decode reads the same layout, so a format change has
 * to touch all three.
 */
#include "ood-lib/settings_object.h"

#include "stack/varint.h"

namespace ood_lib {

using stack::StackError;
using stack::StackErrorCode;
using stack::StackResult;

StackResult<SettingDescContent> SettingDescContent::raw_decode(stack::Reader& r) {
  SettingDescContent c;
  STACK_TRY_ASSIGN(c.id_hash, r.hash());
  return c;
}

std::size_t SettingBodyContent::raw_measure() const {
  // One entry "a" = "xy" measures 1 + (2 + 1) + (2 + 2) = 8 bytes, the 2s being the u16 length
  // prefixes.
  std::size_t n = stack::varint_size(map.size());
  for (const auto& [k, v] : map) n += 2 + k.size() + 2 + v.size();
  return n;
}

StackResult<void> SettingBodyContent::raw_encode(stack::Writer& w) const {
  STACK_TRY(stack::write_varint(w, map.size()));
  for (const auto& [k, v] : map) {
    STACK_TRY(w.string_u16(k));
    STACK_TRY(w.string_u16(v));
  }
  return {};
}

StackResult<SettingBodyContent> SettingBodyContent::raw_decode(stack::Reader& r) {
  SettingBodyContent c;
  STACK_TRY_ASSIGN(auto count, stack::read_varint(r));
  // Each entry takes at least four bytes, so the loop ends with the input whatever the count.
  for (std::uint64_t i = 0; i < count; ++i) {
    STACK_TRY_ASSIGN(auto key, r.string_u16());
    STACK_TRY_ASSIGN(auto value, r.string_u16());
    // emplace would keep the first value of a repeated key. Re-encoding such input gives fewer
    // entries than were read, as the count comes from the map.
    c.map.insert_or_assign(std::move(key), std::move(value));
  }
  return c;
}

StackResult<SettingMap> into_setting_map(SettingObject&& object) {
  // The body is optional and an object without one still decodes, so this has to come before the
  // dereference below.
  if (!object.body)
    return common::unexpected(
        STACK_ERROR_HERE(StackErrorCode::InvalidData, "settings object has no body"));
  return std::move(object.body->content.map);
}

SettingObject new_setting_object(const stack::HashValue& id_hash, SettingMap map,
                                 std::uint64_t update_time) {
  SettingObject o;
  o.desc.content.id_hash = id_hash;
  stack::ObjectBody<SettingBodyContent> body;
  body.update_time = update_time;
  body.content.map = std::move(map);
  o.body = std::move(body);
  return o;
}

}  // namespace ood_lib
