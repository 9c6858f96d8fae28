// A step logger: one info line when a step starts and one when it ends, however it ends (a
// normal return, an early error return, an exception, or the destruction of a cancelled
// coroutine that holds it).
#pragma once

#include <string>
#include <string_view>

namespace ood_storage {

inline constexpr std::string_view kLogHelperTarget = "ood_storage::log_helper";

class LogObject {
 public:
  // Logs "[<file>:<line>] <desc> start". Use OOD_LOG_OBJECT, which fills in the place.
  LogObject(std::string_view file, int line, std::string_view desc);
  // Logs "[<file>:<line>] <desc> complete".
  ~LogObject();

  LogObject(const LogObject&) = delete;
  LogObject& operator=(const LogObject&) = delete;

  const std::string& msg() const { return msg_; }

 private:
  std::string msg_;
};

}  // namespace ood_storage

// Declares a step logger named `var` for the enclosing scope, marked with this file and line.
#define OOD_LOG_OBJECT(var, desc) ::ood_storage::LogObject var(__FILE__, __LINE__, (desc))
