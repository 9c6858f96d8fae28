#include "engine/serve_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/debug_text.h"

namespace engine {

namespace {

// Kind names of a well-known vocabulary of I/O error kinds: operators recognise them in
// descriptions and tooling can match on them.
struct KindEntry {
  int code;
  std::string_view kind;
};

constexpr KindEntry kKinds[] = {
    {EPERM, "PermissionDenied"},
    {EACCES, "PermissionDenied"},
    {ENOENT, "NotFound"},
    {EINTR, "Interrupted"},
    {E2BIG, "ArgumentListTooLong"},
    {EWOULDBLOCK, "WouldBlock"},
    {ENOMEM, "OutOfMemory"},
    {EBUSY, "ResourceBusy"},
    {EEXIST, "AlreadyExists"},
    {EXDEV, "CrossesDevices"},
    {ENOTDIR, "NotADirectory"},
    {EISDIR, "IsADirectory"},
    {EINVAL, "InvalidInput"},
    {ETXTBSY, "ExecutableFileBusy"},
    {EFBIG, "FileTooLarge"},
    {ENOSPC, "StorageFull"},
    {ESPIPE, "NotSeekable"},
    {EROFS, "ReadOnlyFilesystem"},
    {EMLINK, "TooManyLinks"},
    {EPIPE, "BrokenPipe"},
    {EDEADLK, "Deadlock"},
    {ENAMETOOLONG, "InvalidFilename"},
    {ENOSYS, "Unsupported"},
    {ENOTEMPTY, "DirectoryNotEmpty"},
    {ELOOP, "FilesystemLoop"},
    {EADDRINUSE, "AddrInUse"},
    {EADDRNOTAVAIL, "AddrNotAvailable"},
    {ENETDOWN, "NetworkDown"},
    {ENETUNREACH, "NetworkUnreachable"},
    {ECONNABORTED, "ConnectionAborted"},
    {ECONNRESET, "ConnectionReset"},
    {ENOTCONN, "NotConnected"},
    {ETIMEDOUT, "TimedOut"},
    {ECONNREFUSED, "ConnectionRefused"},
    {EHOSTUNREACH, "HostUnreachable"},
    {ESTALE, "StaleNetworkFileHandle"},
    {EDQUOT, "FilesystemQuotaExceeded"},
};

std::string os_message(int code) {
  char buf[256];
  // The GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text ? std::string(text) : fmt::format("Unknown error {}", code);
}

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
  return common::quoted_debug(s);
}

}  // namespace

std::string_view io_error_kind(int code) {
  for (const auto& e : kKinds) {
    if (e.code == code) return e.kind;
  }
  return "Uncategorized";
}

IoError IoError::os(int code) {
  IoError e;
  e.is_os_ = true;
  e.code_ = code;
  e.kind_ = io_error_kind(code);
  e.message_ = os_message(code);
  return e;
}

IoError IoError::custom(std::string_view kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

std::string IoError::to_string() const {
  if (is_os_) return fmt::format("{} (os error {})", message_, code_);
  return message_;
}

std::string IoError::debug_string(int indent) const {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  if (is_os_) {
    return fmt::format("Os {{\n{0}    code: {1},\n{0}    kind: {2},\n{0}    message: {3},\n{0}}}",
                       pad, code_, kind_, quoted(message_));
  }
  return fmt::format("Custom {{\n{0}    kind: {1},\n{0}    error: {2},\n{0}}}", pad, kind_,
                     quoted(message_));
}

std::string ServeError::debug_string() const {
  return fmt::format("Error {{\n    status: {},\n    error: {},\n}}", status,
                     error.debug_string(4));
}

}  // namespace engine
