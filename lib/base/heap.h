// The process heap's one setting.
#pragma once

#include <malloc.h>

#include <cstddef>

namespace base {

// Blocks of kMappedAlone bytes and more get a mapping of their own, given back to the system when
// freed. glibc's default raises this threshold to the size of each such block freed (up to
// 32 MiB), and later blocks below it then come from the heap of the thread that takes them, where
// they stay resident once freed: a scrape body of 100 000 gauges (7 MB) made on each serving
// thread in turn left some 10 MB behind in each. A mapping afresh costs its page faults, which
// the HTTP server's one kept answer body spares the scrapes of up to 32 MiB.
inline constexpr size_t kMappedAlone = size_t{4} << 20;

// For process initialisation, before other threads start.
inline void mapLargeBlocksAlone() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedAlone)); }

}  // namespace base
