// The node's configuration: nine settings read once from ./config.toml.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

struct Config {
  std::string device_id = "1234";
  std::string owner_id = "1234";
  std::string bind_address = "http://127.0.0.1:9091";
  std::string prox_endpoint = "127.0.0.1:9090";
  std::string mount_point = "/tmp/ppp";
  bool support_cyfs = false;
  std::string people_id = kDefaultPeopleId;
  bool server_tls = true;
  std::int8_t timeout = 15;

  // Base58 text of the owner's people object id used when the file gives none.
  static constexpr const char* kDefaultPeopleId = "5r4MYfFdhhaTtqDuFv8DFUq6eCB6f6wsKi8ML4PHfyGj";

  // Parses the TOML text. Every one of the nine keys is required with its exact type; unknown
  // keys are ignored. The error is the reader's diagnostic text.
  static Result<Config, std::string> parse(std::string_view toml_text);

  // Seconds to wait for the object stack to come online. A negative `timeout` counts as 0.
  std::uint64_t online_timeout_secs() const { return timeout < 0 ? 0 : std::uint64_t(timeout); }

  bool operator==(const Config&) const = default;
};

}  // namespace common
