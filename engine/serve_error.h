// The error that ends serving: an HTTP status and the I/O error behind it, with the multi-line
// description that start-up prints before it exits.
#pragma once

#include <string>
#include <string_view>

namespace engine {

// The kinds of I/O error, a well-known vocabulary that operators recognise in descriptions and
// tooling can match on. Every errno value maps to one; Other and Uncategorized name our own.
enum class IoErrorKind {
  PermissionDenied,
  NotFound,
  Interrupted,
  ArgumentListTooLong,
  WouldBlock,
  OutOfMemory,
  ResourceBusy,
  AlreadyExists,
  CrossesDevices,
  NotADirectory,
  IsADirectory,
  InvalidInput,
  ExecutableFileBusy,
  FileTooLarge,
  StorageFull,
  NotSeekable,
  ReadOnlyFilesystem,
  TooManyLinks,
  BrokenPipe,
  Deadlock,
  InvalidFilename,
  Unsupported,
  DirectoryNotEmpty,
  FilesystemLoop,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  NetworkUnreachable,
  ConnectionAborted,
  ConnectionReset,
  NotConnected,
  TimedOut,
  ConnectionRefused,
  HostUnreachable,
  StaleNetworkFileHandle,
  FilesystemQuotaExceeded,
  Other,
  Uncategorized,
};

// "AddrInUse", "PermissionDenied", ...: the kind's name as descriptions show it.
std::string_view kind_name(IoErrorKind kind);

// An I/O error: either an operating-system error number or an error of our own with a text.
class IoError {
 public:
  // From an errno value (98 -> kind AddrInUse, message "Address already in use").
  static IoError os(int code);
  // An error of our own.
  static IoError custom(IoErrorKind kind, std::string message);

  bool is_os() const { return is_os_; }
  int code() const { return code_; }  // 0 for a custom error
  IoErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "Address already in use (os error 98)" or the custom text.
  std::string to_string() const;
  // "Os {\n    code: 98,\n    kind: AddrInUse,\n    message: \"...\",\n}" with every line after the
  // first indented by `indent` more spaces, so that it nests inside another description.
  std::string debug_string(int indent = 0) const;

 private:
  bool is_os_ = false;
  int code_ = 0;
  IoErrorKind kind_ = IoErrorKind::Other;
  std::string message_;
};

// The kind of an errno value (EADDRINUSE -> AddrInUse; Uncategorized for the rest).
IoErrorKind io_error_kind(int code);

struct ServeError {
  int status = 400;
  IoError error;

  std::string to_string() const { return error.to_string(); }
  // "Error {\n    status: 400,\n    error: Os {\n        code: 98, ...\n    },\n}"
  std::string debug_string() const;
};

}  // namespace engine
