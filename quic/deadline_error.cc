#include "quic/deadline_error.h"

namespace quic {

const base::Error& DeadlineError() {
  static const base::Error* e =
      new base::Error(base::Error::Make(base::ErrorKind::kDeadline, "deadline exceeded"));
  return *e;
}

bool IsTimeout(const base::Error& e) {
  return e.Is(base::ErrorKind::kDeadline) || e.Is(base::ErrorKind::kTimeout);
}

bool IsTemporary(const base::Error& e) { return e.Is(base::ErrorKind::kDeadline); }

}  // namespace quic
