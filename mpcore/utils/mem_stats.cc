/*
 * Collects memory figures from glibc's allocator and /proc/self, formats them, and trims the heap
 * on request. ReadMemFigures takes the figures and MemStatsText only formats them, so one set can
 * be printed without reading again. FreeOSMem and ReadCollectionCounts share two process-wide
 * atomics whose write and read orders mirror each other.
 */
#include "mpcore/utils/mem_stats.h"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/log.h"

namespace corvane::utils {
namespace {

std::atomic<uint64_t> mem_stats_runs{0};
std::atomic<uint64_t> mem_stats_pause_ns{0};

// The value in kB of `key` ("VmStk:") in /proc/self/status, as bytes; 0 when absent.
uint64_t MemStatusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0) {
      std::istringstream v(line.substr(key.size()));
      uint64_t n = 0;
      v >> n;
      // "Threads:" is a plain count, so it alone is not scaled from kB.
      return key == "Threads:" ? n : n * 1024;
    }
  }
  return 0;
}

// Size minus Rss of the main heap's mapping, the part of it given back to the system.
uint64_t MemMainHeapReleased() {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inHeap = false;
  uint64_t size = 0, rss = 0;
  while (std::getline(in, line)) {
    if (line.find(" [heap]") != std::string::npos) {
      inHeap = true;
      continue;
    }
    if (!inHeap) continue;
    // Field lines start with a capital name and a colon; the next mapping's line with an address.
    const size_t colon = line.find(':');
    const size_t dash = line.find('-');
    // A mapping's line such as "7f00-7f01 r--p 00000000 08:01" has its dash before any colon,
    // while "Size: 132 kB" has none before its colon. The next mapping ends the heap's fields.
    if (dash != std::string::npos && (colon == std::string::npos || dash < colon)) break;
    std::istringstream v(colon == std::string::npos ? "" : line.substr(colon + 1));
    uint64_t kb = 0;
    v >> kb;
    if (line.compare(0, 5, "Size:") == 0) size = kb * 1024;
    if (line.compare(0, 4, "Rss:") == 0) rss = kb * 1024;
  }
  // The comparison keeps the unsigned subtraction from wrapping; with no heap mapping both are 0.
  return size > rss ? size - rss : 0;
}

uint64_t MemDefaultThreadStack() {
  pthread_attr_t attr;
  size_t size = 0;
  // On failure the size stays 0, and so does StackSys.
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

}  // namespace

MemFigures ReadMemFigures() {
  const struct mallinfo2 mi = mallinfo2();
  MemFigures f;
  // Mmapped blocks lie outside the arenas, so hblkhd is added both here and to HeapSys.
  f.Alloc = mi.uordblks + mi.hblkhd;
  f.HeapInuse = f.Alloc;
  f.HeapSys = mi.arena + mi.hblkhd;
  f.HeapIdle = mi.fordblks;
  f.HeapReleased = MemMainHeapReleased();
  f.StackInuse = MemStatusBytes("VmStk:");
  // An estimate: a thread created with its own stack size is still counted at the default.
  f.StackSys = static_cast<uint64_t>(ProcessThreadCount()) * MemDefaultThreadStack();
  f.Sys = f.HeapSys + f.StackSys;
  return f;
}

std::string MemStatsText(const MemFigures& f) {
  constexpr double kMiB = 1024.0 * 1024.0;
  std::string out;
  out += base::Sprintf("Alloc: %.2f MB\n", static_cast<double>(f.Alloc) / kMiB);
  out += base::Sprintf("Sys: %.2f MB\n", static_cast<double>(f.Sys) / kMiB);
  out += base::Sprintf("HeapSys: %.2f MB\n", static_cast<double>(f.HeapSys) / kMiB);
  out += base::Sprintf("HeapInuse: %.2f MB\n", static_cast<double>(f.HeapInuse) / kMiB);
  out += base::Sprintf("HeapReleased: %.2f MB\n", static_cast<double>(f.HeapReleased) / kMiB);
  out += base::Sprintf("HeapIdle: %.2f MB\n", static_cast<double>(f.HeapIdle) / kMiB);
  out += base::Sprintf("StackInuse: %.2f MB\n", static_cast<double>(f.StackInuse) / kMiB);
  out += base::Sprintf("StackSys: %.2f MB\n", static_cast<double>(f.StackSys) / kMiB);
  return out;
}

std::string MemStatsText() { return MemStatsText(ReadMemFigures()); }

void FreeOSMem() {
  LOG_INFO("run freeOSMem");
  // The steady clock keeps a change of the wall clock out of the duration.
  const auto start = std::chrono::steady_clock::now();
  malloc_trim(0);
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  // Pause first: a reader that sees the new count also sees its pause.
  mem_stats_pause_ns.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
  mem_stats_runs.fetch_add(1, std::memory_order_release);
}

CollectionCounts ReadCollectionCounts() {
  CollectionCounts c;
  // The count is loaded first, and its acquire pairs with the release in FreeOSMem: the pause read
  // next covers at least the runs counted, and perhaps one still being recorded.
  c.count = mem_stats_runs.load(std::memory_order_acquire);
  c.pauseNs = mem_stats_pause_ns.load(std::memory_order_relaxed);
  return c;
}

int ProcessThreadCount() {
  const uint64_t n = MemStatusBytes("Threads:");
  // 0 means that the line could not be read; a running process has at least one thread.
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace corvane::utils
