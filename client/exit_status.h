// The client's exit statuses. Scripts branch on them, so each one means one thing; the
// numbers past 3 are the BSD sysexits.h values a shell user may already know.
#pragma once

namespace client {

inline constexpr int kExitOk = 0;             // done; with --wait: pinned
inline constexpr int kExitFailed = 1;         // the pin failed or was removed; the node refused
inline constexpr int kExitUsage = 2;          // the command line (or the node, with 400) refused it
inline constexpr int kExitTimedOut = 3;       // --timeout passed before the pin ended
inline constexpr int kExitUnavailable = 69;   // the node could not be reached
inline constexpr int kExitProtocol = 76;      // the answer was not the node's HTTP API
inline constexpr int kExitBusy = 75;          // the node kept answering 503 through every retry
inline constexpr int kExitNoPermission = 77;  // 401 or 403: the token is missing or not allowed

}  // namespace client
