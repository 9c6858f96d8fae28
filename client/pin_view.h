// What the client shows of the node's pin status JSON: a pin read from its object, the live
// progress line, the plain line of each phase, and the tables of `status` and `ls`. No I/O:
// tested from JSON text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace client {

// A running pin's progress, as the node reports it while a run is under way.
struct Progress {
  std::string phase;  // "publishing", "walking", "recording"
  std::uint64_t done = 0;
  std::uint64_t found = 0;
  double seconds = 0;
};

struct PinView {
  std::string request_id, id, path, pubkey, status, created, updated, error, file_id, report;
  std::uint64_t runs = 0;
  std::uint64_t leafs = 0;
  std::optional<std::string> next_attempt;
  std::optional<Progress> progress;
  std::optional<std::string> checked;
};

struct PageView {
  std::uint64_t count = 0;
  std::vector<PinView> pins;
};

// Reads one pin object or one page ({"count":N,"results":[...]}). Keys a node of another version
// may lack ("progress", "checked") are optional; the error says what is missing.
common::Result<PinView, std::string> parse_pin(std::string_view json_text);
common::Result<PageView, std::string> parse_page(std::string_view json_text);

// Whether the pin ended: pinned, failed or removed.
bool is_final(const PinView& pin);

// Where a pin stands, one word or a few: "queued", "publishing", "walking", "recording",
// "waiting to retry", "pinning" (running, nothing more known), "pinned", "failed", "removed".
// The plain output prints a line each time this changes.
std::string phase_of(const PinView& pin);

// "0:07", "12:34", "1:02:03".
std::string format_elapsed(std::chrono::milliseconds elapsed);

// The live line, at most `width` - 1 columns, so that it never wraps (a wrapped line could not
// be redrawn in place): the phase, a bar and the objects done / found while walking, the
// elapsed time; the error of the last attempt while the pin waits to retry; the file id once
// pinned.
std::string live_line(const PinView& pin, std::chrono::milliseconds elapsed, std::size_t width);

// One line of the plain output, without its newline: "0:03 walking 12/40 objects"; a pinned pin
// shows its file id.
std::string plain_line(const PinView& pin, std::chrono::milliseconds elapsed);

// The table of one pin (a field and its value a line) and the table of a page (a pin a line,
// with a header), each ending with a newline.
std::string pin_table(const PinView& pin);
std::string page_table(const PageView& page);

// `text` safe to print on a terminal: control characters (an escape sequence in a file name or a
// stack's error text would drive the terminal) become '?'.
std::string printable(std::string_view text);

// The error text of an error reply: its JSON "error", else the body itself, else "HTTP <status>".
std::string reply_error(int status, std::string_view body);

}  // namespace client
