#include "common/config.h"

#include <toml++/toml.h>
#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "common/debug_text.h"
#include "common/toml_type_name.h"

namespace common {
namespace {

using Target = std::variant<std::string Config::*, bool Config::*, std::int8_t Config::*>;

struct Field {
  std::string_view key;
  Target target;
};

// Declaration order: the first missing key in this order is the one reported.
const std::array<Field, 9> kFields{{
    {"device_id", &Config::device_id},
    {"owner_id", &Config::owner_id},
    {"bind_address", &Config::bind_address},
    {"prox_endpoint", &Config::prox_endpoint},
    {"mount_point", &Config::mount_point},
    {"support_cyfs", &Config::support_cyfs},
    {"people_id", &Config::people_id},
    {"server_tls", &Config::server_tls},
    {"timeout", &Config::timeout},
}};

std::string invalid_type(std::string_view key, std::string_view expected, const toml::node& n) {
  return "invalid type for `" + std::string(key) + "`: expected " + std::string(expected) +
         ", found " + std::string(toml_type_name(n.type()));
}

// Stores `n` into the field; an error text when its type or range does not fit.
std::optional<std::string> assign(Config& cfg, const Field& field, const toml::node& n) {
  if (auto* p = std::get_if<std::string Config::*>(&field.target)) {
    auto* v = n.as_string();
    if (v == nullptr) return invalid_type(field.key, "a string", n);
    cfg.*(*p) = v->get();
  } else if (auto* p = std::get_if<bool Config::*>(&field.target)) {
    auto* v = n.as_boolean();
    if (v == nullptr) return invalid_type(field.key, "a boolean", n);
    cfg.*(*p) = v->get();
  } else {
    constexpr std::string_view kExpected = "an integer in -128..127";
    auto* v = n.as_integer();
    if (v == nullptr) return invalid_type(field.key, kExpected, n);
    const std::int64_t i = v->get();
    if (i < std::numeric_limits<std::int8_t>::min() || i > std::numeric_limits<std::int8_t>::max())
      return "invalid value for `" + std::string(field.key) + "`: expected " +
             std::string(kExpected) + ", found " + std::to_string(i);
    cfg.*std::get<std::int8_t Config::*>(field.target) = static_cast<std::int8_t>(i);
  }
  return std::nullopt;
}

}  // namespace

Result<Config, std::string> Config::parse(std::string_view toml_text) {
  toml::table doc;
  try {
    doc = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    const auto& pos = e.source().begin;
    // The reader may quote what it saw raw, a line break included; the node prints one line.
    return unexpected(escaped_controls(e.description()) + " at line " + std::to_string(pos.line) +
                      ", column " + std::to_string(pos.column));
  }

  // The reader keeps keys sorted; visit them in file order so that the first bad key in the
  // file is the one reported.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : doc) entries.emplace_back(&key, &node);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });

  Config cfg;
  std::array<bool, kFields.size()> seen{};
  for (const auto& [key, node] : entries) {
    auto it = std::find_if(kFields.begin(), kFields.end(),
                           [&k = key](const Field& f) { return f.key == k->str(); });
    if (it == kFields.end()) continue;  // unknown keys carry no meaning here
    if (auto err = assign(cfg, *it, *node)) return unexpected(std::move(*err));
    seen[static_cast<std::size_t>(it - kFields.begin())] = true;
  }
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (!seen[i]) return unexpected("missing field `" + std::string(kFields[i].key) + "`");
  return cfg;
}

}  // namespace common
