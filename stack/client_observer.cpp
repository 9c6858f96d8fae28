/*
 * Reduces a stack error code to the coarse outcome reported to observers, using one stateless
 * switch.
 */
#include "stack/client_observer.h"

namespace stack {

ExchangeOutcome exchange_outcome(StackErrorCode code) {
  switch (code) {
    case StackErrorCode::Ok:
      return ExchangeOutcome::Ok;
    case StackErrorCode::Timeout:
      return ExchangeOutcome::Timeout;
    case StackErrorCode::ConnectionRefused:
    case StackErrorCode::ConnectionReset:
    case StackErrorCode::ConnectionAborted:
    case StackErrorCode::NotConnected:
    case StackErrorCode::ConnectFailed:
      return ExchangeOutcome::Unreachable;
    // A newly added connection failure code counts as Error until it gets a case above.
    default:
      return ExchangeOutcome::Error;
  }
}

}  // namespace stack
