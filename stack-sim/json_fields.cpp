/*
 * Reads typed fields out of a JSON request body. Each typed reader has three outcomes: an error
 * for a wrong type or value, an empty optional for a field that is not given, or the value. They
 * all look the field up through json_field(), which is where null and absent become the same
 * thing. Callers that need the field wrap the call in required().
 */
#include "stack-sim/json_fields.h"

#include <boost/json/parse.hpp>

namespace stack_sim {

using stack::ObjId;
using stack::StackError;
using stack::StackErrorCode;
using stack::StackResult;

namespace {

StackError bad_field(std::string_view key, std::string_view want) {
  return StackError(StackErrorCode::InvalidParam,
                    "field \"" + std::string(key) + "\" must be " + std::string(want));
}

}  // namespace

StackResult<boost::json::object> parse_json_object(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) {
    return common::unexpected(
        StackError(StackErrorCode::InvalidParam, "request body is not JSON: " + ec.message()));
  }
  if (!v.is_object()) {
    return common::unexpected(
        StackError(StackErrorCode::InvalidParam, "request body must be a JSON object"));
  }
  // The object is moved out of the local value, which saves copying the whole body.
  return std::move(v.as_object());
}

const boost::json::value* json_field(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

StackResult<std::optional<std::string>> json_string(const boost::json::object& o,
                                                    std::string_view key) {
  const auto* v = json_field(o, key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return common::unexpected(bad_field(key, "a string"));
  return std::optional<std::string>(std::string(v->get_string()));
}

// Only JSON integers pass: a number the parser stores as a double, such as 5.0, is refused even
// though it is whole. max must not be negative, because it is cast to unsigned for the comparison
// below.
StackResult<std::optional<std::int64_t>> json_int(const boost::json::object& o,
                                                  std::string_view key, std::int64_t min,
                                                  std::int64_t max) {
  const auto* v = json_field(o, key);
  if (v == nullptr) return std::optional<std::int64_t>();
  const std::string range = "an integer from " + std::to_string(min) + " to " + std::to_string(max);
  std::int64_t n = 0;
  if (const auto* i = v->if_int64()) {
    n = *i;
  } else if (const auto* u = v->if_uint64()) {
    // The check has to come before the cast: 18446744073709551615 would otherwise turn into -1,
    // which is a valid "times" for a control rule.
    if (*u > static_cast<std::uint64_t>(max)) return common::unexpected(bad_field(key, range));
    n = static_cast<std::int64_t>(*u);
  } else {
    return common::unexpected(bad_field(key, range));
  }
  if (n < min || n > max) return common::unexpected(bad_field(key, range));
  return std::optional<std::int64_t>(n);
}

StackResult<std::optional<bool>> json_bool(const boost::json::object& o, std::string_view key) {
  const auto* v = json_field(o, key);
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_bool()) return common::unexpected(bad_field(key, "true or false"));
  return std::optional<bool>(v->get_bool());
}

StackResult<std::optional<ObjId>> json_id(const boost::json::object& o, std::string_view key) {
  STACK_TRY_ASSIGN(auto text, json_string(o, key));
  if (!text) return std::optional<ObjId>();
  auto id = ObjId::from_base58(*text);
  // The decoder's own error is replaced by one that names the field, as the other readers do.
  if (!id) return common::unexpected(bad_field(key, "an object id in base58"));
  return std::optional<ObjId>(id.value());
}

}  // namespace stack_sim
