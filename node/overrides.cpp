/*
 * Turns environment variables into start-up values, read afresh at each call; a variable that is
 * unset or empty leaves the default in place.
 */
#include "node/overrides.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace node {

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::filesystem::path desc_dir_override() {
  return env("PIN_NODE_DESC_DIR").value_or("");
}

common::Result<runtime::StackConnectOptions, Failure> stack_overrides() {
  runtime::StackConnectOptions options;
  if (auto endpoint = env("PIN_NODE_STACK_ENDPOINT")) options.client.endpoint = *endpoint;
  if (auto pause = env("PIN_NODE_STACK_RETRY_MS")) {
    unsigned ms = 0;
    const auto [end, ec] = std::from_chars(pause->data(), pause->data() + pause->size(), ms);
    // Both checks are needed: from_chars stops at the first non-digit without an error, so "250ms"
    // gives 250 with end short of the text, while "-5" or a number too large for unsigned sets ec.
    if (ec != std::errc{} || end != pause->data() + pause->size())
      return common::unexpected(
          Failure{"error: PIN_NODE_STACK_RETRY_MS must be a number of milliseconds\n"});
    options.retry_pause = std::chrono::milliseconds(ms);
  }
  return options;
}

}  // namespace node
