// The error that ends serving: an HTTP status and the I/O error behind it, with the multi-line
// description that start-up prints before it exits.
#pragma once

#include <string>
#include <string_view>

namespace engine {

// An I/O error: either an operating-system error number or an error of our own with a text.
class IoError {
 public:
  // From an errno value (98 -> kind AddrInUse, message "Address already in use").
  static IoError os(int code);
  // An error of our own: `kind` is one of the kind names (for example "InvalidInput").
  static IoError custom(std::string_view kind, std::string message);

  bool is_os() const { return is_os_; }
  int code() const { return code_; }  // 0 for a custom error
  std::string_view kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "Address already in use (os error 98)" or the custom text.
  std::string to_string() const;
  // "Os {\n    code: 98,\n    kind: AddrInUse,\n    message: \"...\",\n}" with every line after the
  // first indented by `indent` more spaces, so that it nests inside another description.
  std::string debug_string(int indent = 0) const;

 private:
  bool is_os_ = false;
  int code_ = 0;
  std::string_view kind_;
  std::string message_;
};

// Kind name of an errno value ("AddrInUse", "PermissionDenied", ...; "Uncategorized" otherwise).
std::string_view io_error_kind(int code);

struct ServeError {
  int status = 400;
  IoError error;

  std::string to_string() const { return error.to_string(); }
  // "Error {\n    status: 400,\n    error: Os {\n        code: 98, ...\n    },\n}"
  std::string debug_string() const;
};

}  // namespace engine
