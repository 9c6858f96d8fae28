/*
 * Turns parsed options into requests to the node, prints what comes back and yields the exit
 * status. run_command fixes the start time and the deadline, then hands one Api to run_pin,
 * run_status or run_list. Api::call deals with 401, 403, 503 and transport errors, so these
 * functions judge only the other statuses. With --wait, run_pin passes the request id to
 * wait_for_pin, which polls through the same Api and so under the same deadline. A Failure ends in
 * fail, which prints its message and returns its status.
 */
#include "client/commands.h"

#include <algorithm>
#include <optional>

#include "client/exit_status.h"
#include "client/pin_view.h"
#include "common/node_config.h"

namespace client {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// How a command ends when it does not succeed: its exit status and the message.
struct Failure {
  int status = kExitFailed;
  // Api::call leaves this empty when the deadline passes, as only the caller knows how far the
  // command got; fail prints nothing for an empty one.
  std::string message;
};

template <class T>
using Outcome = common::Result<T, Failure>;

std::string seconds_text(std::chrono::seconds s) {
  return common::format_duration(s);
}

// The node's HTTP API as the commands use it: 503 answers retried after their Retry-After, a
// token the node refuses, a node out of reach and the deadline of --timeout made into failures.
class Api {
 public:
  Api(const Transport& transport, const Io& io, int retries,
      std::optional<Clock::time_point> deadline)
      : transport_(transport), io_(io), retries_(retries), deadline_(deadline) {}

  // Returns a reply with any status but 401, 403 and 503, so callers must still check for 200. The
  // loop ends only by a return.
  Outcome<Reply> call(const Request& request) const {
    for (int attempt = 0;; ++attempt) {
      milliseconds read_timeout = kReadTimeout;
      if (deadline_) {
        // A request gets what is left if that is under 30 s: with 2 s left, 2000 ms. The cast
        // drops fractions, so less than 1 ms left counts as timed out.
        const auto left = duration_cast<milliseconds>(*deadline_ - io_.now());
        if (left <= milliseconds(0)) return common::unexpected(Failure{kExitTimedOut, ""});
        read_timeout = std::min(read_timeout, left);
      }
      auto reply = transport_(request, read_timeout);
      if (!reply) {
        const TransportError& e = reply.error();
        if (e.kind == TransportError::Kind::protocol)
          return common::unexpected(
              Failure{kExitProtocol, "the answer is not the node's: " + e.message});
        // A silent node is the command's timeout only once the deadline has passed; otherwise it
        // falls through to unreachable, which wait_for_pin tolerates for a while.
        if (e.kind == TransportError::Kind::timed_out && deadline_ && io_.now() >= *deadline_)
          return common::unexpected(Failure{kExitTimedOut, ""});
        return common::unexpected(Failure{kExitUnavailable, "cannot reach the node: " + e.message});
      }
      if (reply->status == 401 || reply->status == 403) {
        const char* what =
            reply->status == 401 ? "the node wants a valid token" : "the token may not do this";
        return common::unexpected(Failure{
            kExitNoPermission, std::string(what) + ": " + reply_error(reply->status, reply->body)});
      }
      if (reply->status != 503) return std::move(*reply);
      const std::string why = reply_error(503, reply->body);
      // attempt counts from 0: with 3 retries, attempts 0 to 2 sleep and attempt 3 ends here as
      // refused 4 times.
      if (attempt >= retries_) {
        std::string message = "the node is busy: " + why;
        if (retries_ > 0) message += " (refused " + std::to_string(attempt + 1) + " times)";
        return common::unexpected(Failure{kExitBusy, message});
      }
      // No Retry-After means 1 s; 3600 s is cut to 30 s.
      const auto pause = std::min<std::chrono::seconds>(
          reply->retry_after.value_or(std::chrono::seconds(1)), kMaxRetryPause);
      // Sleeping up to the deadline would leave no time for another request, so with 4 s left and
      // a pause of 5 s the call ends now.
      if (deadline_ && io_.now() + pause >= *deadline_)
        return common::unexpected(Failure{kExitTimedOut, ""});
      io_.err("pin-node: the node is busy (" + why + "); trying again in " + seconds_text(pause) +
              "\n");
      io_.sleep(pause);
    }
  }

 private:
  // Both are references, so the transport and the Io must outlive this object.
  const Transport& transport_;
  const Io& io_;
  int retries_;
  // A point in time, not a span, so that successive calls share it; empty means no limit.
  std::optional<Clock::time_point> deadline_;
};

// What an answer other than the expected one means.
Failure unexpected_reply(const Reply& reply, std::string_view what) {
  const std::string error = reply_error(reply.status, reply.body);
  if (reply.status == 400)
    return Failure{kExitUsage, "the node refused " + std::string(what) + ": " + error};
  return Failure{kExitFailed, "the node answered " + std::to_string(reply.status) + " to " +
                                  std::string(what) + ": " + error};
}

std::string with_newline(std::string text) {
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

std::string pin_target(const PinArgs& pin) {
  std::string_view path = pin.path;
  // The path is below the mount point: a leading slash would only make an empty component.
  while (path.starts_with('/')) path.remove_prefix(1);
  // Slashes stay only in the path, where they separate components; a bucket b/c becomes b%2Fc.
  std::string target = "/pin/" + percent_encode(path, "/") + "?id=" + percent_encode(pin.id);
  if (pin.bucket) target += "&bucket=" + percent_encode(*pin.bucket);
  if (pin.pubkey) target += "&pubkey=" + percent_encode(*pin.pubkey);
  return target;
}

// The progress shown while waiting: one line redrawn in place on a terminal, else a line per
// phase.
class ProgressOutput {
 public:
  explicit ProgressOutput(const Io& io) : io_(io) {}

  void show(const PinView& pin, milliseconds elapsed) {
    if (io_.live) {
      // Returns to the first column and clears the line, so a shorter text leaves nothing of a
      // longer one behind. No newline is written; end does that.
      io_.err("\r\x1b[2K" + live_line(pin, elapsed, io_.width));
      drawn_ = true;
      return;
    }
    const std::string phase = phase_of(pin);
    // Counts within a phase are not repeated: after walking 1/2, walking 2/2 prints nothing.
    if (phase == last_phase_) return;
    last_phase_ = phase;
    io_.err(plain_line(pin, elapsed) + "\n");
  }

  // Ends the live line, so that what follows starts on a line of its own.
  void end() {
    if (drawn_) io_.err("\n");
    drawn_ = false;
  }

 private:
  const Io& io_;
  bool drawn_ = false;
  std::string last_phase_;
};

int fail(const Io& io, const Failure& f) {
  if (!f.message.empty()) io.err("pin-node: " + f.message + "\n");
  return f.status;
}

// Polls until the pin is final, the timeout passes or an error ends the wait. start is the start
// of the command, so the time of the POST counts too.
int wait_for_pin(const Api& api, const Io& io, const Options& o, const std::string& rid,
                 Clock::time_point start) {
  const Request poll{"GET", "/pins/" + percent_encode(rid)};
  ProgressOutput progress(io);
  std::optional<Clock::time_point> unreachable_since;
  std::string last_body;
  std::string last_phase = "queued";

  auto give_up = [&](Failure f) {
    progress.end();
    if (f.status == kExitTimedOut) {
      // The timeout is set here: kExitTimedOut arises only under a deadline, which run_command
      // takes from it.
      f.message = "gave up waiting after " + seconds_text(*o.pin.timeout) + "; the pin is " +
                  last_phase + " on the node (pin-node status " + rid + ")";
      if (o.common.json && !last_body.empty()) io.out(with_newline(last_body));
    }
    return fail(io, f);
  };

  for (;;) {
    auto reply = api.call(poll);
    if (!reply) {
      if (reply.error().status != kExitUnavailable) return give_up(reply.error());
      if (!unreachable_since) unreachable_since = io.now();
      // The first failed poll of an outage measures about zero, so another follows it; later ones
      // end the wait once the outage has lasted 30 s.
      if (io.now() - *unreachable_since >= kUnreachableGrace) return give_up(reply.error());
    } else {
      // A reply ends the outage, so the grace is for one unbroken absence, not for a sum.
      unreachable_since.reset();
      if (reply->status != 200) return give_up(unexpected_reply(*reply, "the status request"));
      auto pin = parse_pin(reply->body);
      if (!pin) return give_up(Failure{kExitProtocol, "the pin's status: " + pin.error()});
      // Stored only after parsing, so that a timeout with --json prints a body that was read as a
      // pin.
      last_body = reply->body;
      last_phase = phase_of(*pin);
      progress.show(*pin, duration_cast<milliseconds>(io.now() - start));
      if (is_final(*pin)) {
        progress.end();
        if (o.common.json) io.out(with_newline(last_body));
        if (pin->status == "pinned") return kExitOk;
        if (pin->status == "removed")
          return fail(io, Failure{kExitFailed, "the pin's record was removed from the node at " +
                                                   pin->updated + " (a delete of its file id)"});
        return fail(io, Failure{kExitFailed, "the pin failed: " + printable(pin->error)});
      }
    }
    milliseconds pause = kPollInterval;
    if (o.pin.timeout) {
      // The last pause is cut to the time left: with 200 ms left it sleeps 200 ms, and the next
      // call then finds the deadline reached.
      const auto left = duration_cast<milliseconds>(start + *o.pin.timeout - io.now());
      if (left <= milliseconds(0)) return give_up(Failure{kExitTimedOut, ""});
      pause = std::min(pause, left);
    }
    io.sleep(pause);
  }
}

int run_pin(const Api& api, const Io& io, const Options& o, Clock::time_point start) {
  auto reply = api.call(Request{"POST", pin_target(o.pin)});
  if (!reply) {
    Failure f = reply.error();
    if (f.status == kExitTimedOut)
      f.message = "gave up after " + seconds_text(*o.pin.timeout) + " before the node took the pin";
    return fail(io, f);
  }
  if (reply->status != 200) return fail(io, unexpected_reply(*reply, "the pin"));
  // A 200 does not prove that the pin was queued: the Location must be /pins/ (6 characters) with
  // an id after it.
  if (!reply->location.starts_with("/pins/") || reply->location.size() == 6)
    return fail(io, Failure{kExitFailed, "the node did not queue the pin: " +
                                             reply_error(reply->status, reply->body)});
  const std::string rid = reply->location.substr(6);
  // Printed before the wait, so a script has the id even if the wait fails. With --json, standard
  // output holds only JSON.
  if (!o.common.json) io.out(rid + "\n");
  if (o.pin.wait) return wait_for_pin(api, io, o, rid, start);
  if (!o.common.json) return kExitOk;
  auto status = api.call(Request{"GET", "/pins/" + percent_encode(rid)});
  if (!status) return fail(io, status.error());
  if (status->status != 200) return fail(io, unexpected_reply(*status, "the status request"));
  io.out(with_newline(status->body));
  return kExitOk;
}

int run_status(const Api& api, const Io& io, const Options& o) {
  auto reply = api.call(Request{"GET", "/pins/" + percent_encode(o.request_id)});
  if (!reply) return fail(io, reply.error());
  if (reply->status == 404)
    return fail(io, Failure{kExitFailed, "no pin with the request id " + printable(o.request_id) +
                                             ": " + reply_error(404, reply->body)});
  if (reply->status != 200) return fail(io, unexpected_reply(*reply, "the status request"));
  if (o.common.json) {
    io.out(with_newline(reply->body));
    return kExitOk;
  }
  auto pin = parse_pin(reply->body);
  if (!pin) return fail(io, Failure{kExitProtocol, "the pin's status: " + pin.error()});
  io.out(pin_table(*pin));
  return kExitOk;
}

int run_list(const Api& api, const Io& io, const Options& o) {
  std::string query;
  auto add = [&](std::string_view key, std::string_view value, std::string_view keep = "") {
    query += (query.empty() ? "?" : "&") + std::string(key) + "=" + percent_encode(value, keep);
  };
  // The list of states keeps its commas: the node splits it there.
  if (o.list.status) add("status", *o.list.status, ",");
  if (o.list.id) add("id", *o.list.id);
  if (o.list.limit) add("limit", std::to_string(*o.list.limit));
  auto reply = api.call(Request{"GET", "/pins" + query});
  if (!reply) return fail(io, reply.error());
  if (reply->status != 200) return fail(io, unexpected_reply(*reply, "the list request"));
  if (o.common.json) {
    io.out(with_newline(reply->body));
    return kExitOk;
  }
  auto page = parse_page(reply->body);
  if (!page) return fail(io, Failure{kExitProtocol, "the list of pins: " + page.error()});
  io.out(page_table(*page));
  return kExitOk;
}

}  // namespace

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // char may be signed, and a negative value would index outside kHex. The byte 0xC3 gives 12
    // and 3, so %C3.
    const auto u = static_cast<unsigned char>(c);
    // The percent sign is not unreserved, so text that is already encoded is encoded again: %20
    // becomes %2520.
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                            (u >= '0' && u <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || keep.find(c) != std::string_view::npos;
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

int run_command(const Options& options, const Transport& transport, const Io& io) {
  const Clock::time_point start = io.now();
  std::optional<Clock::time_point> deadline;
  // Only pin has a deadline; status and ls are bounded by the read timeout of each request and the
  // number of retries.
  if (options.command == Command::Pin && options.pin.timeout)
    deadline = start + *options.pin.timeout;
  const Api api(transport, io, options.common.retries, deadline);
  switch (options.command) {
    case Command::Pin:
      return run_pin(api, io, options, start);
    case Command::Status:
      return run_status(api, io, options);
    case Command::List:
      return run_list(api, io, options);
  }
  return kExitUsage;
}

}  // namespace client
