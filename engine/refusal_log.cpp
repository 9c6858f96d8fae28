/*
 * Gives pin refusals and status read refusals one process-wide throttle each, so that a flood of
 * one kind cannot hold back the other's line.
 */
#include "engine/refusal_log.h"

#include "engine/log_target.h"
#include "logger/logger.h"

namespace engine {

namespace {

void log_refusal(RefusalLog& log, std::string_view what) {
  // The line is passed as an argument, so braces in it are not read as a format.
  if (auto line = log.refused(what)) PIN_LOG_ERROR(kHttpNodeTarget, "{}", *line);
}

}  // namespace

void log_pin_refused(std::string_view why) {
  static RefusalLog pins;
  log_refusal(pins, "pin refused with 503: " + std::string(why));
}

void log_read_refused(std::string_view why) {
  static RefusalLog reads;
  log_refusal(reads, "status read refused with 503: " + std::string(why));
}

}  // namespace engine
