// One pin as the worker runs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/pubkey.h"

namespace runtime {

// A value: every attempt works on its own copy.
struct PinTask {
  std::string id;
  std::string object;             // rest of the pinned path, from the request's route
  std::string bucket;             // first component of the pinned path
  std::uint32_t retry_count = 0;  // failed runs so far
  std::chrono::system_clock::time_point created_at;
  common::Pubkey pubkey;
};

}  // namespace runtime
