// Heap allocations made by this program so far, for benchmarks and tests that show a path
// allocates nothing. The count comes from a replaced global operator new: exactly one source
// file of the program includes heap_count_install.h to put it in place.
#pragma once

namespace quic::test_tools {

long HeapAllocations();

}  // namespace quic::test_tools
