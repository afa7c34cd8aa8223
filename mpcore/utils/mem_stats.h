// The process's memory figures as the command socket and the profiling pages show them, and
// the release of free heap memory to the system.
//
// C++ has no memory collector. What stands in for one here is a run of FreeOSMem: it is the
// only full clean-up the process does, so the profiling listener's statistics line counts
// those runs as its "collections" and their duration as the pause.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::utils {

// Byte counts behind the eight lines of MemStatsText.
struct MemFigures {
  uint64_t Alloc = 0;         // bytes in allocated blocks (glibc: uordblks + hblkhd)
  uint64_t Sys = 0;           // HeapSys + StackSys
  uint64_t HeapSys = 0;       // arena bytes from brk and mmap plus mmapped blocks (arena + hblkhd)
  uint64_t HeapInuse = 0;     // same as Alloc: glibc keeps no span overhead apart
  uint64_t HeapReleased = 0;  // pages of the main heap that are not resident (/proc/self/smaps)
  uint64_t HeapIdle = 0;      // free bytes kept by the allocator (fordblks)
  uint64_t StackInuse = 0;    // resident stack of the main thread (VmStk)
  uint64_t StackSys = 0;      // threads x the default thread stack size
};

MemFigures ReadMemFigures();

// "Alloc: %.2f MB\n" ... "StackSys: %.2f MB\n", each figure in MiB with two decimals.
std::string MemStatsText(const MemFigures& f);
std::string MemStatsText();

// Logs "run freeOSMem", returns the allocator's free memory to the system (malloc_trim) and
// counts the run as a collection.
void FreeOSMem();

struct CollectionCounts {
  uint64_t count = 0;    // FreeOSMem runs since the process started
  uint64_t pauseNs = 0;  // their total duration
};
CollectionCounts ReadCollectionCounts();

// The number of threads of the process ("Threads:" of /proc/self/status), at least 1.
int ProcessThreadCount();

}  // namespace corvane::utils
