// The standard process metrics, read from the Linux proc file system at every scrape.
//
// process_cpu_seconds_total, process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_virtual_memory_max_bytes, process_resident_memory_bytes and
// process_start_time_seconds. A limit written as "unlimited" reads as -1. A value whose source
// cannot be read is left out of that scrape, without error; without a proc file system none is
// written. Clock ticks are taken as 100 per second, the value Linux reports to user space.
//
// No language runtime metrics accompany them: C++ has no runtime that keeps the task, allocator
// or garbage-collection statistics that such metrics report.
#pragma once

#include <string>
#include <vector>

#include "lib/prom/registry.h"

namespace prom {

class ProcessCollector : public Collector {
 public:
  // Reads procRoot/<process>/{stat,limits,fd} and procRoot/stat. The defaults read this process.
  explicit ProcessCollector(std::string procRoot = "/proc", std::string process = "self");

  std::vector<Desc> describe() const override;
  base::Result<void> collect(std::vector<MetricFamily>& out) const override;

 private:
  std::string procRoot_;
  std::string processDir_;
};

}  // namespace prom
