// Typed reads of fields of a JSON request body, failing with InvalidParam and the field's name.
// A field that is absent and one that is null both read as "not given".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "stack/obj_id.h"

namespace stack_sim {

// The error of a request that the sim refuses as malformed.
inline stack::StackError invalid_param(std::string msg) {
  return stack::StackError(stack::StackErrorCode::InvalidParam, std::move(msg));
}

// Parses a request body that must be one JSON object.
stack::StackResult<boost::json::object> parse_json_object(std::string_view body);

// The field, or nullptr when absent or null.
const boost::json::value* json_field(const boost::json::object& o, std::string_view key);

stack::StackResult<std::optional<std::string>> json_string(const boost::json::object& o,
                                                           std::string_view key);
// An integer in [min, max].
stack::StackResult<std::optional<std::int64_t>> json_int(const boost::json::object& o,
                                                         std::string_view key, std::int64_t min,
                                                         std::int64_t max);
stack::StackResult<std::optional<bool>> json_bool(const boost::json::object& o,
                                                  std::string_view key);
// An object id in base58 text.
stack::StackResult<std::optional<stack::ObjId>> json_id(const boost::json::object& o,
                                                        std::string_view key);
// Fails when the field is not given.
template <class T>
stack::StackResult<T> required(stack::StackResult<std::optional<T>> field, std::string_view key) {
  if (!field) return common::unexpected(std::move(field).error());
  if (!field.value()) {
    return common::unexpected(stack::StackError(stack::StackErrorCode::InvalidParam,
                                                "missing field \"" + std::string(key) + "\""));
  }
  return std::move(*field.value());
}

}  // namespace stack_sim
