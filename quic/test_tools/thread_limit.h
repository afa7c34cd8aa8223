// For death tests of code that must survive the system refusing a new thread.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quic::test_tools {

// In a death-test child: no further thread can be made (a task limit of one, as an
// unprivileged user, since root is not held to it). False when the limit could not be set.
inline bool ThreadLimitReached() {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return false;
  const rlimit one{1, 1};
  if (setrlimit(RLIMIT_NPROC, &one) != 0) return false;
  pthread_t t;
  if (pthread_create(
          &t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
    pthread_join(t, nullptr);
    return false;
  }
  return true;
}

}  // namespace quic::test_tools
