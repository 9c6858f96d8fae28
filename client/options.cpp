/*
 * Turns the arguments after a subcommand's name into an Options value or a one-line usage error,
 * and holds the help texts. parse_options first looks for a help flag, then sorts the arguments
 * into a map of flag values and a list of positional ones, and last fills the fields of the chosen
 * command from both. takes_value and is_switch decide which flags a command knows, so a new flag
 * needs an entry there, a read in parse_options and a line in the help. Nothing is kept between
 * calls.
 */
#include "client/options.h"

#include <charconv>
#include <map>
#include <vector>

#include "common/node_config.h"

namespace client {
namespace {

using common::unexpected;

// Flags with a value each subcommand takes, the shared ones included.
bool takes_value(Command command, std::string_view flag) {
  // Shared flags are matched before the switch, so a command's case names just its own. A flag
  // accepted here but not read in parse_options would be dropped without a word.
  static constexpr std::string_view kCommon[] = {"--config", "--url", "--token-file", "--retries"};
  for (std::string_view f : kCommon)
    if (flag == f) return true;
  switch (command) {
    case Command::Pin:
      return flag == "--id" || flag == "--bucket" || flag == "--pubkey" || flag == "--timeout";
    case Command::Status:
      return false;
    case Command::List:
      return flag == "--status" || flag == "--id" || flag == "--limit";
  }
  // Reached only with a value outside the enum. The switch has no default, so a compiler that
  // warns about unhandled enumerators points here when Command grows.
  return false;
}

bool is_switch(Command command, std::string_view flag) {
  return flag == "--json" || (command == Command::Pin && flag == "--wait");
}

// The whole text must be the number: from_chars stops at the first foreign character, so "12x"
// leaves end short of the text's end and is refused. Leading spaces, a "+" and an overflowing
// number fail too. The bounds are inclusive.
std::optional<int> parse_int(std::string_view text, int low, int high) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high)
    return std::nullopt;
  return v;
}

}  // namespace

// Any name but "status" and "ls" yields Pin, so the caller has to check the name beforehand.
Command command_named(std::string_view name) {
  if (name == "status") return Command::Status;
  if (name == "ls") return Command::List;
  return Command::Pin;
}

// The first fault found is the one returned: flag faults in argument order, then a bad --retries,
// then the command's own checks. The result holds copies of the text, so `args` need not outlive
// the call.
common::Result<Options, std::string> parse_options(std::string_view command_name,
                                                   std::span<const std::string_view> args) {
  Options o;
  o.command = command_named(command_name);
  // A pass of its own, so that help wins even when a bad flag stands before it. It stops at "--",
  // after which "-h" is a plain argument.
  for (std::string_view arg : args) {
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      return o;
    }
  }

  // std::less<> lets take() search with a const char* without building a string. Switches are
  // stored here too, with an empty value, and only their presence counts.
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string_view> positional;
  bool flags_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is positional, and after "--" so is everything else, dashes or not.
    if (flags_done || !arg.starts_with("-") || arg == "-") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      flags_done = true;
      continue;
    }
    std::string_view flag = arg;
    std::optional<std::string_view> value;
    // Only the first "=" splits, so a value may itself contain "=". A single-dash argument is not
    // split and is looked up whole.
    if (auto eq = arg.find('='); eq != std::string_view::npos && arg.starts_with("--")) {
      flag = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const std::string name(flag);
    if (is_switch(o.command, flag)) {
      if (value) return unexpected(name + " takes no value");
      if (values.contains(name)) return unexpected(name + " is given twice");
      // operator[] inserts the name with an empty string, which marks the switch as given.
      values[name];
      continue;
    }
    if (!takes_value(o.command, flag)) return unexpected("unknown option " + std::string(arg));
    if (!value) {
      if (i + 1 == args.size()) return unexpected(name + " needs a value");
      // The next argument is taken even if it begins with a dash, so `--retries -1` reaches the
      // range check and its clearer message. Advancing i keeps the value from being read again as
      // a positional argument.
      value = args[++i];
    }
    // Covers both "--id=" and an empty next argument.
    if (value->empty()) return unexpected(name + " needs a value");
    if (values.contains(name)) return unexpected(name + " is given twice");
    values[name] = std::string(*value);
  }

  // An absent flag gives nullopt, which keeps "not given" apart from any value in the optional
  // fields.
  auto take = [&](const char* flag) -> std::optional<std::string> {
    auto it = values.find(flag);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  o.common.config = take("--config");
  o.common.url = take("--url");
  o.common.token_file = take("--token-file");
  o.common.json = values.contains("--json");
  // Without the flag, retries keeps the default set in Common.
  if (auto r = take("--retries")) {
    auto n = parse_int(*r, 0, kMaxRetries);
    if (!n)
      return unexpected("--retries must be a whole number from 0 to " +
                        std::to_string(kMaxRetries) + ", not " + *r);
    o.common.retries = *n;
  }

  switch (o.command) {
    case Command::Pin: {
      if (positional.empty()) return unexpected(std::string("pin needs the PATH to pin"));
      if (positional.size() > 1)
        return unexpected("unexpected argument " + std::string(positional[1]));
      o.pin.path = std::string(positional[0]);
      auto id = take("--id");
      if (!id) return unexpected(std::string("pin needs --id ID"));
      o.pin.id = *id;
      o.pin.bucket = take("--bucket");
      o.pin.pubkey = take("--pubkey");
      o.pin.wait = values.contains("--wait");
      if (auto t = take("--timeout")) {
        // A timeout limits the waiting, so without --wait it is refused rather than ignored.
        if (!o.pin.wait) return unexpected(std::string("--timeout needs --wait"));
        auto d = common::parse_duration(*t);
        // A zero duration parses but gets the same message as text that does not.
        if (!d || d->count() == 0)
          return unexpected(
              "--timeout must be a duration such as \"30s\", \"10m\" or \"1h\", not " + *t);
        o.pin.timeout = *d;
      }
      break;
    }
    case Command::Status:
      if (positional.empty()) return unexpected(std::string("status needs the request id RID"));
      if (positional.size() > 1)
        return unexpected("unexpected argument " + std::string(positional[1]));
      o.request_id = std::string(positional[0]);
      break;
    case Command::List:
      if (!positional.empty())
        return unexpected("unexpected argument " + std::string(positional[0]));
      // The list of states is passed on as typed; its names are not checked here.
      o.list.status = take("--status");
      o.list.id = take("--id");
      if (auto l = take("--limit")) {
        auto n = parse_int(*l, 1, kMaxListLimit);
        if (!n)
          return unexpected("--limit must be a whole number from 1 to " +
                            std::to_string(kMaxListLimit) + ", not " + *l);
        o.list.limit = *n;
      }
      break;
  }
  return o;
}

namespace {

// The default of 3 and the limit of 10 are written out in the text, so they must be changed
// together with Common::retries and kMaxRetries.
constexpr const char* kCommonHelp =
    "\n"
    "Reaching the node (the first that is given):\n"
    "  --url URL          http://HOST[:PORT], HOST:PORT or http+unix:///PATH/TO.sock\n"
    "  --config FILE      the address the node's configuration binds (bind_address)\n"
    "                     (default: ./config.toml when it exists, else "
    "http://127.0.0.1:9091)\n"
    "  --token-file FILE  send the token in FILE (its final newline removed) as\n"
    "                     \"Authorization: Bearer\"; else the environment's PIN_NODE_TOKEN\n"
    "  --retries N        tries after a 503 refusal, each after the node's Retry-After\n"
    "                     (default 3, at most 10)\n"
    "  --json             print the node's JSON as it answered\n"
    "  -h, --help         print this help\n"
    "\n"
    "Exit status: 0 done (pinned), 1 failed (the reason on standard error), 2 usage,\n"
    "3 --timeout passed, 69 node unreachable, 75 node busy (503) after the retries,\n"
    "76 not the node's answer, 77 token missing or not allowed (401, 403).\n";

}  // namespace

// The first literal is wrapped in std::string because two character pointers cannot be joined with
// +. The limit of 1000 in the `ls` text repeats kMaxListLimit.
std::string help_text(Command command) {
  switch (command) {
    case Command::Pin:
      return std::string(
                 "Usage: pin-node pin PATH --id ID [--bucket DIR] [--pubkey CID] [--wait]\n"
                 "                [--timeout DURATION] [--json] [options]\n"
                 "\n"
                 "Queues a pin of PATH (below the node's mount point, and below DIR with\n"
                 "--bucket) and prints its request id.\n"
                 "\n"
                 "  --wait             follow the pin until it is pinned or failed: a live\n"
                 "                     progress line on a terminal (standard error), else one\n"
                 "                     line per phase\n"
                 "  --timeout DURATION with --wait: give up after DURATION (\"30s\", \"10m\",\n"
                 "                     \"1h\"), exit status 3; the pin goes on\n"
                 "  --json             print the pin's status object instead of its id\n") +
             kCommonHelp;
    case Command::Status:
      return std::string(
                 "Usage: pin-node status RID [--json] [options]\n"
                 "\n"
                 "Shows the pin of request id RID.\n") +
             kCommonHelp;
    case Command::List:
      return std::string(
                 "Usage: pin-node ls [--status STATE[,STATE...]] [--id ID] [--limit N] [--json]\n"
                 "                   [options]\n"
                 "\n"
                 "Lists pins, newest first.\n"
                 "\n"
                 "  --status STATES    only pins in these states (queued, pinning, pinned,\n"
                 "                     failed, ...)\n"
                 "  --id ID            only pins with this pin id\n"
                 "  --limit N          at most N pins, 1 to 1000 (default: the node's, 10)\n") +
             kCommonHelp;
  }
  return {};
}

}  // namespace client
