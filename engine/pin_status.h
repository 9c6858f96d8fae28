// The pin status API's texts: the query of GET /pins read into a filter of pins, and the JSON
// of a pin, of a page of pins and of an error. No I/O, so it is tested on its own.
//
// JSON replies are compact UTF-8 with their keys in a fixed order. A pin:
//   {"request_id":"0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a","id":"7","path":"photos/2024",
//    "pubkey":"Qm...","status":"pinned","created":"2024-05-01T12:00:00.000Z",
//    "updated":"2024-05-01T12:00:01.250Z","runs":1,"error":"","file_id":"5r4...","leafs":3,
//    "report":"sent","next_attempt":null,"progress":null,"checked":"2024-05-02T12:00:01.250Z"}
// next_attempt is the time the next attempt of a pin waiting between two attempts is due, null
// when no attempt waits. progress is how far the attempt running now has come,
//   {"phase":"walking","done":120,"found":400,"seconds":3.25}
// null when no attempt runs. checked is when a recheck last found the pin's record whole on the
// stack, null if none did.
// A page: {"count":<every match>,"results":[<pins, newest first>]}. An error: {"error":"..."}.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "runtime/pin_status.h"

namespace engine {

inline constexpr std::size_t kDefaultPinListLimit = 10;
inline constexpr std::size_t kMaxPinListLimit = 1000;
// Request ids one GET /pins?request_id=... may name.
inline constexpr std::size_t kMaxPinIds = 100;

// Reads "status=queued,pinning&id=<pin id>&request_id=<rid>,<rid>&limit=N&before=<RFC 3339
// time>", every parameter optional and given at most once. With request_id (1 to kMaxPinIds
// ids) only those pins are listed, all of them unless limit says otherwise. The error names the
// parameter that is unknown, repeated or has a bad value.
common::Result<runtime::PinFilter, std::string> parse_pin_list_query(std::string_view query);

std::string pin_json(const runtime::PinRecord& pin);
std::string pin_page_json(const runtime::PinPage& page);
std::string error_json(std::string_view message);

}  // namespace engine
