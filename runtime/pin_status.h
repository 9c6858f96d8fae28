// What the pin status routes read through the runtime: the record of one pin, or a page of the
// pins that match a filter. The records are the journal's own; the runtime answers for its
// errors.
#pragma once

#include <string>

#include "common/result.h"
#include "journal/request_id.h"
#include "journal/types.h"

namespace runtime {

using journal::pin_state_from;
using journal::PinFilter;
using journal::PinPage;
using journal::PinRecord;
using journal::PinState;
using journal::ReportState;
using journal::RequestId;
using journal::Time;
using journal::to_string;

// Why a status read got no answer: too many reads wait already (refused at once: ask again
// shortly), or the journal cannot be read.
struct StatusReadError {
  enum class Kind { busy, unreadable };
  Kind kind = Kind::unreadable;
  std::string message;
};

template <class T>
using StatusRead = common::Result<T, StatusReadError>;

}  // namespace runtime
