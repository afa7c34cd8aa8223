// The counting global operator new behind HeapAllocations(). Include in one source file per
// program only: a second copy is a duplicate definition at link time.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

#include "quic/test_tools/heap_count.h"

namespace quic::test_tools {
namespace {
std::atomic<long> gHeapAllocations{0};
}  // namespace
long HeapAllocations() { return gHeapAllocations.load(std::memory_order_relaxed); }
}  // namespace quic::test_tools

// The replacement pairs malloc with free itself; GCC cannot see the pairing through it.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t n) {
  quic::test_tools::gHeapAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The library's nothrow form (temporary buffers of stable_sort) is freed by the plain delete
// below, so it must come from malloc too.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  quic::test_tools::gHeapAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
