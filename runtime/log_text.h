// The runtime's log targets and the text forms its log lines share.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/debug_text.h"

namespace runtime {

// Pins, deletes and probes (the worker logs under the listener handle's name).
inline constexpr const char* kListenerHandleTarget = "runtime::listener_handle";
// Reports.
inline constexpr const char* kProxHandleTarget = "runtime::prox_handle";

using common::quoted_debug;

// RFC 3339 in UTC with a numeric offset: "2024-05-01T12:34:56.789+00:00". The fraction has as
// many groups of three digits as the time needs (none for whole seconds).
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace runtime
