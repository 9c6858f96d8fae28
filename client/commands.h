// The client's subcommands against a transport: the requests they send, the 503 retries, the
// wait for a pin, what they print and the exit status. The clock, the pause and the output are
// handed in, so that the waiting and the retries are tested without real time.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "client/options.h"
#include "client/transport.h"

namespace client {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kPollInterval{500};
inline constexpr std::chrono::milliseconds kReadTimeout{30000};
// A Retry-After longer than this is waited for this long: a node asking for minutes is better
// reported than waited for.
inline constexpr std::chrono::seconds kMaxRetryPause{30};
// While waiting for a pin, how long the node may stay out of reach (a restart) before the
// client gives up with 69. The pin itself survives a restart in the node's journal.
inline constexpr std::chrono::seconds kUnreachableGrace{30};

struct Io {
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error: messages and progress
  bool live = false;                          // standard error is a terminal: redraw one line
  std::size_t width = 80;                     // its columns
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Runs the command (not --help) and returns its exit status.
int run_command(const Options& options, const Transport& transport, const Io& io);

// Percent-encodes every byte of `text` but the unreserved ones and those in `keep` ("/" for a
// path).
std::string percent_encode(std::string_view text, std::string_view keep = "");

}  // namespace client
