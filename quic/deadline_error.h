// The one error value every stream and datagram-flow read or write returns once its deadline
// has passed. Like a network time-out it reports itself as a timeout and as temporary, so a
// caller tests for it the way it tests socket errors.
#pragma once

#include "base/error.h"

namespace quic {

// "deadline exceeded"; compare with Error::Same or with IsTimeout.
const base::Error& DeadlineError();
// True for errors that report a time-out: the deadline error and platform time-outs.
bool IsTimeout(const base::Error& e);
// True for errors that say a retry may succeed: the deadline error.
bool IsTemporary(const base::Error& e);

}  // namespace quic
