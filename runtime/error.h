// The error kinds of the pin runtime, with their fixed display texts.
#pragma once

#include <string>
#include <system_error>

namespace runtime::listener_handle {

enum class ErrorKind {
  Certificate,
  Io,
  InvalidUri,
  InvalidParams,
  ConnectCyfs,
  CyfsNotSupported,
  SendFailed,
  Timeout,
  Unknown,
  RetryFailed,
};

class Error {
 public:
  static Error certificate(std::string text) {
    return Error(ErrorKind::Certificate, std::move(text));
  }
  static Error io(std::error_code ec);
  static Error invalid_uri(std::string uri, std::string reason);
  static Error invalid_params(std::string text) {
    return Error(ErrorKind::InvalidParams, std::move(text));
  }
  // The payload is the configured device id.
  static Error connect_cyfs(std::string text) {
    return Error(ErrorKind::ConnectCyfs, std::move(text));
  }
  static Error cyfs_not_supported() { return Error(ErrorKind::CyfsNotSupported, {}); }
  static Error send_failed() { return Error(ErrorKind::SendFailed, {}); }
  static Error timeout() { return Error(ErrorKind::Timeout, {}); }
  // A failed pin attempt; the payload is the object stack's error message.
  static Error unknown(std::string text) { return Error(ErrorKind::Unknown, std::move(text)); }
  static Error retry_failed(std::string text) {
    return Error(ErrorKind::RetryFailed, std::move(text));
  }

  ErrorKind kind() const { return kind_; }
  // First payload text (empty for the kinds without one; the I/O error's text for Io).
  const std::string& text() const { return text_; }
  // Second payload text of InvalidUri.
  const std::string& detail() const { return detail_; }
  const std::error_code& io_error() const { return io_; }

  // The display text: "Connect Cyfs error 1234", "CYFS Not Supported", "unkown error msg", ...
  std::string to_string() const;

  bool operator==(const Error&) const = default;

 private:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  std::string text_;
  std::string detail_;
  std::error_code io_;
};

}  // namespace runtime::listener_handle
