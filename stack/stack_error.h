// The error of every object-stack operation: a code and a message text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace stack {

// The object stack's error codes. The numbers travel on the wire (the "code" of an error reply).
enum class StackErrorCode : std::uint16_t {
  Ok = 0,
  Failed = 1,
  InvalidParam = 2,
  Timeout = 3,
  NotFound = 4,
  AlreadyExists = 5,
  NotSupport = 6,
  ErrorState = 7,
  InvalidFormat = 8,
  Expired = 9,
  OutOfLimit = 10,
  InternalError = 11,
  PermissionDenied = 12,
  ConnectionRefused = 13,
  ConnectionReset = 14,
  ConnectionAborted = 15,
  NotConnected = 16,
  AddrInUse = 17,
  AddrNotAvailable = 18,
  Interrupted = 19,
  InvalidInput = 20,
  InvalidData = 21,
  WriteZero = 22,
  UnexpectedEof = 23,
  CodeError = 24,
  UnSupport = 25,
  NotMatch = 26,
  Conflict = 27,
  OutofSessionLimit = 28,
  Ignored = 29,
  RejectedByUser = 30,
  Pending = 31,
  NotHandled = 32,
  InvalidSignature = 33,
  NotInit = 34,
  ConnectFailed = 35,
  IoError = 36,
  ReadOnly = 37,
  Unmatch = 38,
  Unknown = 39,
};

// Name of a code ("NotFound"); "Unknown" for numbers outside the enumeration.
std::string_view code_name(StackErrorCode code);
// Maps a wire number to a code; numbers outside the enumeration become Unknown.
StackErrorCode code_from_number(std::uint32_t n);

class StackError {
 public:
  StackError() = default;
  StackError(StackErrorCode code, std::string msg) : code_(code), msg_(std::move(msg)) {}

  StackErrorCode code() const { return code_; }
  const std::string& msg() const { return msg_; }
  // "err: (NotFound, <message>)": carries the message, so callers may match on its text.
  std::string to_string() const;

  bool operator==(const StackError&) const = default;

 private:
  StackErrorCode code_ = StackErrorCode::Failed;
  std::string msg_;
};

template <class T>
using StackResult = common::Result<T, StackError>;

// An error built by our own code carries where it was made: "<file>:<line> msg:<text>".
#define STACK_ERROR_HERE(code, text) \
  ::stack::StackError((code),        \
                      std::string(__FILE__) + ":" + std::to_string(__LINE__) + " msg:" + (text))

// Error propagation for functions returning StackResult<...>:
//   STACK_TRY(writer.u8(1));                 returns the error of a failed Result<void>/Result<T>
//   STACK_TRY_ASSIGN(auto len, reader.u16()); declares/assigns the value or returns the error
// (common/result.h has the general forms and CO_TRY / CO_TRY_ASSIGN for coroutines)
#define STACK_TRY(expr) PIN_TRY(expr)
#define STACK_TRY_ASSIGN(lhs, expr) PIN_TRY_ASSIGN(lhs, expr)

}  // namespace stack
