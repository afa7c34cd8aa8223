// The buffer behind a Chan: a FIFO ring that allocates on its first push and doubles its room
// as it fills, up to the channel's capacity. Most channels of a session (a stream's signals,
// say) are created by the thousand and never carry a value, so they must cost no heap at all;
// a channel that did carry values keeps the room it once needed, never more than its capacity.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace base {

template <typename T>
class ChanRing {
 public:
  explicit ChanRing(size_t limit) : limit_(limit) {}
  ChanRing(const ChanRing&) = delete;
  ChanRing& operator=(const ChanRing&) = delete;
  ~ChanRing() {
    while (n_ > 0) pop_front();
    Release(slots_);
  }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // Slots allocated (for tests and memory figures).
  size_t room() const { return cap_; }

  T& front() { return slots_[head_]; }

  void pop_front() {
    slots_[head_].~T();
    if (++head_ == cap_) head_ = 0;
    --n_;
  }

  // The caller keeps size() below the limit.
  void push_back(T&& v) {
    if (n_ == cap_) Grow();
    size_t at = head_ + n_;
    if (at >= cap_) at -= cap_;
    ::new (static_cast<void*>(slots_ + at)) T(std::move(v));
    ++n_;
  }

 private:
  static T* Allocate(size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
  }
  static void Release(T* p) {
    if (p != nullptr) ::operator delete(p, std::align_val_t(alignof(T)));
  }

  void Grow() {
    size_t next = cap_ == 0 ? 1 : (cap_ > limit_ / 2 ? limit_ : cap_ * 2);
    if (next <= cap_) next = cap_ + 1;  // a push past the limit still gets room
    T* grown = Allocate(next);
    for (size_t i = 0; i < n_; ++i) {
      T& old = slots_[(head_ + i) % cap_];
      ::new (static_cast<void*>(grown + i)) T(std::move(old));
      old.~T();
    }
    Release(slots_);
    slots_ = grown;
    cap_ = next;
    head_ = 0;
  }

  const size_t limit_;
  T* slots_ = nullptr;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t n_ = 0;
};

}  // namespace base
