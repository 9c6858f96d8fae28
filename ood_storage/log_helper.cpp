/*
 * Builds the step's text once, on construction, so that its start and complete lines match word
 * for word.
 */
#include "ood_storage/log_helper.h"

#include <fmt/format.h>

#include "logger/logger.h"

namespace ood_storage {

LogObject::LogObject(std::string_view file, int line, std::string_view desc)
    : msg_(fmt::format("[{}:{}] {}", file, line, desc)) {
  PIN_LOG_INFO(kLogHelperTarget, "{} start", msg_);
}

LogObject::~LogObject() {
  PIN_LOG_INFO(kLogHelperTarget, "{} complete", msg_);
}

}  // namespace ood_storage
