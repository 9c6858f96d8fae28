/*
 * Turns an errno value or a custom text into an error that can be printed as one line or as a
 * nested multi-line description. Two constant tables drive it: one maps errno values to kinds, the
 * other maps kinds to names. IoError::os looks up the kind and message once and stores them, so
 * printing later does not ask the system again. ServeError wraps the result with a status and
 * nests the inner description by passing an indent.
 */
#include "engine/serve_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/debug_text.h"

namespace engine {

namespace {

// Every kind with its name, in the enumeration's order.
struct KindName {
  IoErrorKind kind;
  std::string_view name;
};

// A kind added to the enumeration needs a row here too, or kind_name will print it as
// "Uncategorized".
constexpr KindName kKindNames[] = {
    {IoErrorKind::PermissionDenied, "PermissionDenied"},
    {IoErrorKind::NotFound, "NotFound"},
    {IoErrorKind::Interrupted, "Interrupted"},
    {IoErrorKind::ArgumentListTooLong, "ArgumentListTooLong"},
    {IoErrorKind::WouldBlock, "WouldBlock"},
    {IoErrorKind::OutOfMemory, "OutOfMemory"},
    {IoErrorKind::ResourceBusy, "ResourceBusy"},
    {IoErrorKind::AlreadyExists, "AlreadyExists"},
    {IoErrorKind::CrossesDevices, "CrossesDevices"},
    {IoErrorKind::NotADirectory, "NotADirectory"},
    {IoErrorKind::IsADirectory, "IsADirectory"},
    {IoErrorKind::InvalidInput, "InvalidInput"},
    {IoErrorKind::ExecutableFileBusy, "ExecutableFileBusy"},
    {IoErrorKind::FileTooLarge, "FileTooLarge"},
    {IoErrorKind::StorageFull, "StorageFull"},
    {IoErrorKind::NotSeekable, "NotSeekable"},
    {IoErrorKind::ReadOnlyFilesystem, "ReadOnlyFilesystem"},
    {IoErrorKind::TooManyLinks, "TooManyLinks"},
    {IoErrorKind::BrokenPipe, "BrokenPipe"},
    {IoErrorKind::Deadlock, "Deadlock"},
    {IoErrorKind::InvalidFilename, "InvalidFilename"},
    {IoErrorKind::Unsupported, "Unsupported"},
    {IoErrorKind::DirectoryNotEmpty, "DirectoryNotEmpty"},
    {IoErrorKind::FilesystemLoop, "FilesystemLoop"},
    {IoErrorKind::AddrInUse, "AddrInUse"},
    {IoErrorKind::AddrNotAvailable, "AddrNotAvailable"},
    {IoErrorKind::NetworkDown, "NetworkDown"},
    {IoErrorKind::NetworkUnreachable, "NetworkUnreachable"},
    {IoErrorKind::ConnectionAborted, "ConnectionAborted"},
    {IoErrorKind::ConnectionReset, "ConnectionReset"},
    {IoErrorKind::NotConnected, "NotConnected"},
    {IoErrorKind::TimedOut, "TimedOut"},
    {IoErrorKind::ConnectionRefused, "ConnectionRefused"},
    {IoErrorKind::HostUnreachable, "HostUnreachable"},
    {IoErrorKind::StaleNetworkFileHandle, "StaleNetworkFileHandle"},
    {IoErrorKind::FilesystemQuotaExceeded, "FilesystemQuotaExceeded"},
    {IoErrorKind::Other, "Other"},
    {IoErrorKind::Uncategorized, "Uncategorized"},
};

// The errno values with a kind of their own; the rest are Uncategorized.
struct ErrnoKind {
  int code;
  IoErrorKind kind;
};

// Several codes may share a kind, as EPERM and EACCES do, so the errno value cannot be recovered
// from the kind. On Linux EWOULDBLOCK equals EAGAIN, so that row serves both.
constexpr ErrnoKind kErrnoKinds[] = {
    {EPERM, IoErrorKind::PermissionDenied},
    {EACCES, IoErrorKind::PermissionDenied},
    {ENOENT, IoErrorKind::NotFound},
    {EINTR, IoErrorKind::Interrupted},
    {E2BIG, IoErrorKind::ArgumentListTooLong},
    {EWOULDBLOCK, IoErrorKind::WouldBlock},
    {ENOMEM, IoErrorKind::OutOfMemory},
    {EBUSY, IoErrorKind::ResourceBusy},
    {EEXIST, IoErrorKind::AlreadyExists},
    {EXDEV, IoErrorKind::CrossesDevices},
    {ENOTDIR, IoErrorKind::NotADirectory},
    {EISDIR, IoErrorKind::IsADirectory},
    {EINVAL, IoErrorKind::InvalidInput},
    {ETXTBSY, IoErrorKind::ExecutableFileBusy},
    {EFBIG, IoErrorKind::FileTooLarge},
    {ENOSPC, IoErrorKind::StorageFull},
    {ESPIPE, IoErrorKind::NotSeekable},
    {EROFS, IoErrorKind::ReadOnlyFilesystem},
    {EMLINK, IoErrorKind::TooManyLinks},
    {EPIPE, IoErrorKind::BrokenPipe},
    {EDEADLK, IoErrorKind::Deadlock},
    {ENAMETOOLONG, IoErrorKind::InvalidFilename},
    {ENOSYS, IoErrorKind::Unsupported},
    {ENOTEMPTY, IoErrorKind::DirectoryNotEmpty},
    {ELOOP, IoErrorKind::FilesystemLoop},
    {EADDRINUSE, IoErrorKind::AddrInUse},
    {EADDRNOTAVAIL, IoErrorKind::AddrNotAvailable},
    {ENETDOWN, IoErrorKind::NetworkDown},
    {ENETUNREACH, IoErrorKind::NetworkUnreachable},
    {ECONNABORTED, IoErrorKind::ConnectionAborted},
    {ECONNRESET, IoErrorKind::ConnectionReset},
    {ENOTCONN, IoErrorKind::NotConnected},
    {ETIMEDOUT, IoErrorKind::TimedOut},
    {ECONNREFUSED, IoErrorKind::ConnectionRefused},
    {EHOSTUNREACH, IoErrorKind::HostUnreachable},
    {ESTALE, IoErrorKind::StaleNetworkFileHandle},
    {EDQUOT, IoErrorKind::FilesystemQuotaExceeded},
};

std::string os_message(int code) {
  char buf[256];
  // The GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  // The text may lie in the local buffer, so it is copied into a string before the function
  // returns.
  return text ? std::string(text) : fmt::format("Unknown error {}", code);
}

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
  return common::quoted_debug(s);
}

}  // namespace

// A linear search over a few dozen rows, which suits a name needed when an error is described. The
// returned view refers to a literal and stays valid for the whole run.
std::string_view kind_name(IoErrorKind kind) {
  for (const auto& e : kKindNames) {
    if (e.kind == kind) return e.name;
  }
  return "Uncategorized";
}

IoErrorKind io_error_kind(int code) {
  for (const auto& e : kErrnoKinds) {
    if (e.code == code) return e.kind;
  }
  // Unlisted codes end here; the number itself is still kept in the IoError and shown in its
  // texts.
  return IoErrorKind::Uncategorized;
}

// For EADDRINUSE, 98 on Linux, this stores the code, the kind AddrInUse and the system's message.
// The code is a parameter, so the caller should read errno before other calls can change it.
IoError IoError::os(int code) {
  IoError e;
  e.is_os_ = true;
  e.code_ = code;
  e.kind_ = io_error_kind(code);
  e.message_ = os_message(code);
  return e;
}

// The defaults is_os_ = false and code_ = 0 stay, and is_os_ is what makes the printing functions
// leave out the code.
IoError IoError::custom(IoErrorKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

std::string IoError::to_string() const {
  if (is_os_) return fmt::format("{} (os error {})", message_, code_);
  return message_;
}

// The first line gets no padding because the caller has already written something before it, such
// as "error: ". The later lines do, and the closing brace has no newline after it, so the caller
// can go on with a comma. The indent must not be negative: the cast would turn it into a huge
// length.
std::string IoError::debug_string(int indent) const {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  if (is_os_) {
    // Doubled braces print as single ones, and {0} reuses the padding on each line. With an indent
    // of 4, "code" gets 4 + 4 = 8 spaces and the closing brace gets 4.
    return fmt::format("Os {{\n{0}    code: {1},\n{0}    kind: {2},\n{0}    message: {3},\n{0}}}",
                       pad, code_, kind_name(kind_), quoted(message_));
  }
  // The custom form has no code line and labels its text "error" instead of "message".
  return fmt::format("Custom {{\n{0}    kind: {1},\n{0}    error: {2},\n{0}}}", pad,
                     kind_name(kind_), quoted(message_));
}

std::string ServeError::debug_string() const {
  // The 4 matches the four spaces before "error:" in this format, so the inner closing brace lines
  // up under that label. Change both together.
  return fmt::format("Error {{\n    status: {},\n    error: {},\n}}", status,
                     error.debug_string(4));
}

}  // namespace engine
