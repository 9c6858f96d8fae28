/*
 * Builds the errors that store more than a kind and one text, and turns an error into its display
 * text, which depends only on the kind and the stored strings.
 */
#include "runtime/error.h"

namespace runtime::listener_handle {

Error Error::io(std::error_code ec) {
  Error e(ErrorKind::Io, ec.message());
  // to_string() uses only the message; the code is kept for io_error() and for comparing errors.
  e.io_ = ec;
  return e;
}

Error Error::invalid_uri(std::string uri, std::string reason) {
  // The URI becomes text_ and the reason detail_, which to_string() joins with a colon.
  Error e(ErrorKind::InvalidUri, std::move(uri));
  e.detail_ = std::move(reason);
  return e;
}

std::string Error::to_string() const {
  switch (kind_) {
    case ErrorKind::Certificate:
      return "Certificate: " + text_;
    case ErrorKind::Io:
      return "I/O: " + text_;
    case ErrorKind::InvalidUri:
      return "Invalid URI " + text_ + ": " + detail_;
    case ErrorKind::InvalidParams:
      return "Invalid Params " + text_;
    case ErrorKind::ConnectCyfs:
      return "Connect Cyfs error " + text_;
    case ErrorKind::CyfsNotSupported:
      return "CYFS Not Supported";
    case ErrorKind::SendFailed:
      return "send failed";
    case ErrorKind::Timeout:
      return "Timeout";
    case ErrorKind::Unknown:
      // The spelling is part of the reply and of the log lines clients match on.
      return "unkown error " + text_;
    case ErrorKind::RetryFailed:
      return "backoff error " + text_;
  }
  // Reached only by a value outside the enumerators, as every kind returns above.
  return {};
}

}  // namespace runtime::listener_handle
