/*
 * Buffers circulate between callers and one idle list per class: Alloc pops the newest idle buffer
 * or makes one, and Free pushes it back, each under that class's lock alone.
 */
#include "base/size_class_pool.h"

namespace base {

SizeClassPool::SizeClassPool(size_t smallest, int classes, size_t maxIdle)
    : smallest_(smallest), maxIdle_(maxIdle) {
  for (int i = 0; i < classes; ++i) classes_.push_back(std::make_unique<Class>());
}

Bytes SizeClassPool::Alloc(size_t n) {
  for (int i = 0; i < Classes(); ++i) {
    if (ClassSize(i) < n) continue;
    Class& c = *classes_[i];
    {
      std::lock_guard<std::mutex> lock(c.mu);
      if (!c.idle.empty()) {
        Bytes b = std::move(c.idle.back());
        c.idle.pop_back();
        return b;
      }
    }
    // Reached with the lock released; idle buffers of larger classes are not tried.
    return Bytes(ClassSize(i));
  }
  return Bytes(n);
}

void SizeClassPool::Free(Bytes&& b) {
  size_t cap = b.capacity();
  if (cap < smallest_) return;
  // Rounds down, so a buffer in class i always holds ClassSize(i) bytes: with smallest 2048,
  // capacity 5000 goes to class 1 (4096).
  int i = Classes() - 1;
  while (i > 0 && ClassSize(i) > cap) --i;
  b.resize(cap);
  Class& c = *classes_[i];
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.idle.size() < maxIdle_) c.idle.push_back(std::move(b));
}

size_t SizeClassPool::Idle(int i) const {
  std::lock_guard<std::mutex> lock(classes_[i]->mu);
  return classes_[i]->idle.size();
}

}  // namespace base
