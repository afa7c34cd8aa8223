/*
 * Builds the deadline error and classifies errors by kind: kDeadline is both timeout and
 * temporary, kTimeout only a timeout.
 */
#include "quic/deadline_error.h"

namespace quic {

const base::Error& DeadlineError() {
  return BASE_SHARED_ERROR(base::Error::Make(base::ErrorKind::kDeadline, "deadline exceeded"));
}

bool IsTimeout(const base::Error& e) {
  return e.Is(base::ErrorKind::kDeadline) || e.Is(base::ErrorKind::kTimeout);
}

bool IsTemporary(const base::Error& e) { return e.Is(base::ErrorKind::kDeadline); }

}  // namespace quic
