// What the stack client tells whoever watches it: every exchange with the stack, and the
// operation environments it holds open there. The node's runtime hands the client an observer
// that records them in its metrics; without one the client works the same.
#pragma once

#include <chrono>

#include "stack/stack_error.h"

namespace stack {

// The operation an exchange carries out: one per kind of request the client sends.
enum class Operation {
  GetDevice,
  GetObject,
  PutObject,
  DeleteObject,
  ResolveOod,
  NocStat,
  PublishFile,
  CreateOpEnv,
  GetByPath,
  SetWithPath,
  RemoveWithPath,
  Commit,
  Abort,
  Load,
  List,
};

// How an exchange ended: answered; answered with an error; not answered in time; the stack
// could not be reached.
enum class ExchangeOutcome { Ok, Error, Timeout, Unreachable };

// The outcome of an exchange by the code it failed with (Ok: it succeeded): Timeout is Timeout;
// ConnectionRefused, ConnectionReset, ConnectionAborted, NotConnected and ConnectFailed are
// Unreachable; any other code is Error.
ExchangeOutcome exchange_outcome(StackErrorCode code);

// Called on the client's strand, from the exchange that is being counted: keep each call cheap,
// and never wait in one.
class ClientObserver {
 public:
  virtual ~ClientObserver() = default;

  // One exchange ended, `took` after it began.
  virtual void exchanged(Operation operation, ExchangeOutcome outcome,
                         std::chrono::steady_clock::duration took) noexcept = 0;
  // The stack created an operation environment for the client.
  virtual void environment_opened() noexcept = 0;
  // One the client held ended: committed, or its abort was answered (also with an error: the
  // stack discards an idle environment itself).
  virtual void environment_closed() noexcept = 0;
};

}  // namespace stack
