// A per-thread cache of fixed-size heap blocks, and an allocator on top of it for the control
// blocks of shared pointers made once per packet (a pooled frame's pointer, a sent-packet
// record). Taking and giving back a block is a few instructions with no lock: each thread
// keeps its own idle blocks, and a block freed on another thread than the one that took it
// simply joins that thread's cache. Each cache keeps at most 256 blocks per size and hands the
// rest back to the heap, so a burst cannot pin memory; a thread's blocks go back at its exit.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace base {

template <size_t Size>
class ThreadBlockCache {
 public:
  static void* Take() {
    ThreadBlockCache* c = Mine();
    if (c == nullptr || c->idle_.empty()) return ::operator new(Size);
    void* p = c->idle_.back();
    c->idle_.pop_back();
    return p;
  }
  static void Give(void* p) {
    ThreadBlockCache* c = Mine();
    if (c == nullptr || c->idle_.size() >= kMaxIdle) {
      ::operator delete(p);
      return;
    }
    c->idle_.push_back(p);
  }
  // Idle blocks of this size on the calling thread (for tests).
  static size_t Idle() {
    ThreadBlockCache* c = Mine();
    return c ? c->idle_.size() : 0;
  }
  static constexpr size_t kMaxIdle = 256;

 private:
  enum class State { kUnused, kAlive, kGone };
  ThreadBlockCache() {
    idle_.reserve(kMaxIdle);
    state_ = State::kAlive;
  }
  ~ThreadBlockCache() {
    // Blocks freed later in the thread's exit go straight to the heap.
    state_ = State::kGone;
    for (void* p : idle_) ::operator delete(p);
  }
  static ThreadBlockCache* Mine() {
    if (state_ == State::kGone) return nullptr;
    thread_local ThreadBlockCache c;
    return &c;
  }

  std::vector<void*> idle_;
  static thread_local State state_;
};

template <size_t Size>
thread_local typename ThreadBlockCache<Size>::State ThreadBlockCache<Size>::state_ =
    ThreadBlockCache<Size>::State::kUnused;

// For std::allocate_shared and the allocator argument of std::shared_ptr: single objects come
// from the thread's cache, arrays from the heap.
template <typename T>
struct ThreadBlockAllocator {
  using value_type = T;
  ThreadBlockAllocator() = default;
  template <typename U>
  ThreadBlockAllocator(const ThreadBlockAllocator<U>&) {}  // NOLINT(google-explicit-constructor)

  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(ThreadBlockCache<sizeof(T)>::Take());
  }
  void deallocate(T* p, size_t n) {
    if (n != 1) {
      ::operator delete(p);
      return;
    }
    ThreadBlockCache<sizeof(T)>::Give(p);
  }
  template <typename U>
  bool operator==(const ThreadBlockAllocator<U>&) const {
    return true;
  }
};

}  // namespace base
