#include "client/client.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "client/address.h"
#include "client/commands.h"
#include "client/exit_status.h"
#include "client/http_exchange.h"
#include "client/options.h"
#include "common/text_file.h"

namespace client {
namespace {

constexpr const char* kDefaultConfig = "./config.toml";
// Where the node listens when its configuration names no address.
constexpr const char* kDefaultUrl = "http://127.0.0.1:9091";

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int usage(std::string_view message, Command command) {
  write(stderr, "pin-node: " + std::string(message) + "\n\n" + help_text(command));
  return kExitUsage;
}

// The node's address: --url, else the bind_address of --config FILE, else of ./config.toml when
// there is one, else the node's default.
common::Result<Address, std::string> find_address(const Common& common) {
  if (common.url) return parse_address(*common.url);
  std::string path;
  if (common.config) {
    path = *common.config;
  } else {
    struct stat st {};
    if (::stat(kDefaultConfig, &st) != 0) return parse_address(kDefaultUrl);
    path = kDefaultConfig;
  }
  auto text = common::read_text_file(path.c_str());
  if (!text) return common::unexpected("cannot read " + path + ": " + text.error());
  auto address = address_from_config(*text);
  if (!address) return common::unexpected(path + ": " + address.error());
  return address;
}

// The token: the file of --token-file, else PIN_NODE_TOKEN, else none.
common::Result<std::optional<std::string>, std::string> find_token(const Common& common) {
  if (common.token_file) {
    auto text = common::read_text_file(common.token_file->c_str());
    if (!text)
      return common::unexpected("cannot read the token file " + *common.token_file + ": " +
                                text.error());
    auto token = token_from_text(*text, "the token file " + *common.token_file);
    if (!token) return common::unexpected(token.error());
    return std::optional<std::string>(std::move(*token));
  }
  const char* env = std::getenv("PIN_NODE_TOKEN");
  if (env == nullptr || *env == '\0') return std::optional<std::string>();
  auto token = token_from_text(env, "PIN_NODE_TOKEN");
  if (!token) return common::unexpected(token.error());
  return std::optional<std::string>(std::move(*token));
}

// Progress is drawn on standard error, so that standard output carries only what a script
// reads (the request id, the JSON) even while a person watches the line on the terminal.
bool stderr_is_terminal() {
  if (::isatty(STDERR_FILENO) == 0) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

std::size_t stderr_width() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// An interrupt or a stop (Ctrl-C, kill) while the live line is drawn clears that line before
// the process ends as the signal says, so that the shell's prompt does not follow half a line.
// Only async-signal-safe calls: write, signal and raise.
void clear_live_line_and_end(int sig) {
  static constexpr char kClear[] = "\r\x1b[2K";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kClear, sizeof kClear - 1);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void clear_live_line_on_interrupt() {
  struct sigaction action {};
  action.sa_handler = clear_live_line_and_end;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

}  // namespace

int run(std::string_view command_name, std::span<const std::string_view> args) {
  auto options = parse_options(command_name, args);
  if (!options) return usage(options.error(), command_named(command_name));
  if (options->help) {
    write(stdout, help_text(options->command));
    return kExitOk;
  }
  auto address = find_address(options->common);
  if (!address) return usage(address.error(), options->command);
  auto token = find_token(options->common);
  if (!token) return usage(token.error(), options->command);

  Io io;
  io.out = [](std::string_view text) { write(stdout, text); };
  io.err = [](std::string_view text) { write(stderr, text); };
  io.live = stderr_is_terminal();
  if (io.live && options->command == Command::Pin && options->pin.wait)
    clear_live_line_on_interrupt();
  io.width = stderr_width();
  io.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  const Transport transport = http_transport(std::move(*address), std::move(*token));
  return run_command(*options, transport, io);
}

}  // namespace client
