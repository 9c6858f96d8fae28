/*
 * Translates error codes to names and wire numbers to codes, and formats an error as text. One
 * table serves both lookups: its entries supply the names and its size marks where valid numbers
 * end.
 */
#include "stack/stack_error.h"

#include <array>

namespace stack {
namespace {

// Indexed by the code's number; the enumeration is dense from 0 to Unknown.
constexpr std::array<std::string_view, 40> kNames = {
    "Ok",
    "Failed",
    "InvalidParam",
    "Timeout",
    "NotFound",
    "AlreadyExists",
    "NotSupport",
    "ErrorState",
    "InvalidFormat",
    "Expired",
    "OutOfLimit",
    "InternalError",
    "PermissionDenied",
    "ConnectionRefused",
    "ConnectionReset",
    "ConnectionAborted",
    "NotConnected",
    "AddrInUse",
    "AddrNotAvailable",
    "Interrupted",
    "InvalidInput",
    "InvalidData",
    "WriteZero",
    "UnexpectedEof",
    "CodeError",
    "UnSupport",
    "NotMatch",
    "Conflict",
    "OutofSessionLimit",
    "Ignored",
    "RejectedByUser",
    "Pending",
    "NotHandled",
    "InvalidSignature",
    "NotInit",
    "ConnectFailed",
    "IoError",
    "ReadOnly",
    "Unmatch",
    "Unknown",
};
// Unknown is 39, so the table needs 40 entries. This checks the size only; the names must be kept
// in the enumeration's order by hand.
static_assert(kNames.size() == static_cast<std::size_t>(StackErrorCode::Unknown) + 1);

}  // namespace

std::string_view code_name(StackErrorCode code) {
  auto n = static_cast<std::size_t>(code);
  return n < kNames.size() ? kNames[n] : kNames.back();
}

// The range test runs on the full 32-bit number before the cast to the 16-bit enumeration;
// otherwise 65540 would wrap to 4 and become NotFound.
StackErrorCode code_from_number(std::uint32_t n) {
  return n < kNames.size() ? static_cast<StackErrorCode>(n) : StackErrorCode::Unknown;
}

// The separator stays even with an empty message: a default error gives "err: (Failed, )".
std::string StackError::to_string() const {
  std::string out = "err: (";
  out += code_name(code_);
  out += ", ";
  out += msg_;
  out += ')';
  return out;
}

}  // namespace stack
