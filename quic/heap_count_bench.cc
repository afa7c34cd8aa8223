// Puts the allocation counter in place for the benchmarks of this folder.
#include "quic/test_tools/heap_count_install.h"
