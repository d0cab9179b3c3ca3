/*
 * Tests ProcessCollector against fixture proc trees, against a missing proc root and against the
 * running process. The collect helper flattens the returned families into a map from name to
 * value. While doing so it checks that each family carries exactly one metric and that only
 * process_cpu_seconds_total is a counter. Every test compares against that map.
 */
#include "lib/prom/process_collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

namespace prom {
namespace {

// A family with no metrics is left out of the map rather than stored as zero, so an unread value
// shows up as a missing key.
std::map<std::string, double> collect(const ProcessCollector& c) {
  std::vector<MetricFamily> families;
  auto ok = c.collect(families);
  EXPECT_TRUE(ok);
  std::map<std::string, double> values;
  for (const MetricFamily& f : families) {
    EXPECT_EQ(f.metrics.size(), 1u) << f.name;
    // Comparing two booleans checks both directions: a counter must be named
    // process_cpu_seconds_total, and that name must be a counter.
    EXPECT_EQ(f.type == MetricType::Counter, f.name == "process_cpu_seconds_total") << f.name;
    if (!f.metrics.empty()) values[f.name] = f.metrics[0].value;
  }
  return values;
}

TEST(ProcessCollector, ReadsAFixtureProcTree) {
  // The expected resident bytes are 2560 times this machine's page size, e.g. 10485760 with
  // 4096-byte pages.
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // The command name holds blanks and parentheses; the fields count from the last ")".
  EXPECT_EQ(collect(ProcessCollector(GANTREL_TEST_DATA "/proc", "self")),
            (std::map<std::string, double>{
                {"process_cpu_seconds_total", 3.75},  // (250 + 125) ticks
                {"process_open_fds", 4},
                {"process_max_fds", 1024},
                {"process_virtual_memory_bytes", 104857600},
                {"process_virtual_memory_max_bytes", -1},  // "unlimited"
                {"process_resident_memory_bytes", 2560 * page},
                {"process_start_time_seconds", 1700000000 + 3600},
            }));
}

TEST(ProcessCollector, LeavesOutWhatCannotBeRead) {
  // No limits file and no fd directory.
  auto values = collect(ProcessCollector(GANTREL_TEST_DATA "/proc", "nolimits"));
  // Four of the seven families remain: CPU time, virtual memory, resident memory and start time,
  // which need neither the limits file nor the fd directory.
  EXPECT_EQ(values.size(), 4u);
  EXPECT_EQ(values.count("process_open_fds"), 0u);
  EXPECT_EQ(values.count("process_max_fds"), 0u);
  EXPECT_EQ(values.count("process_virtual_memory_max_bytes"), 0u);
  EXPECT_EQ(values["process_cpu_seconds_total"], 3.75);
  // No proc file system at all.
  EXPECT_TRUE(collect(ProcessCollector(GANTREL_TEST_DATA "/nowhere")).empty());
}

TEST(ProcessCollector, DescribesWhatItCollects) {
  ProcessCollector c;
  auto values = collect(c);
  std::vector<Desc> descs = c.describe();
  // Each description must name a family that an actual collect produced, so describe and collect
  // list the same seven names.
  ASSERT_EQ(descs.size(), 7u);
  for (const Desc& d : descs) EXPECT_EQ(values.count(d.name), 1u) << d.name;
  EXPECT_EQ(descs[0].help, "Total user and system CPU time spent in seconds.");
}

TEST(ProcessCollector, ReadsThisProcess) {
  auto v = collect(ProcessCollector());
  ASSERT_EQ(v.size(), 7u);
  EXPECT_GE(v["process_cpu_seconds_total"], 0);
  EXPECT_GE(v["process_open_fds"], 3);  // at least stdin, stdout, stderr
  // -1 stands for no limit, as "unlimited" does in the fixture; otherwise the limit cannot be
  // below the descriptors already open.
  EXPECT_TRUE(v["process_max_fds"] == -1 || v["process_max_fds"] >= v["process_open_fds"]);
  EXPECT_GT(v["process_virtual_memory_bytes"], v["process_resident_memory_bytes"]);
  EXPECT_GT(v["process_resident_memory_bytes"], 100000);
  EXPECT_TRUE(v["process_virtual_memory_max_bytes"] == -1 ||
              v["process_virtual_memory_max_bytes"] >= v["process_virtual_memory_bytes"]);
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(v["process_start_time_seconds"], now + 1);
  // The window reaches one hour back and one second forward from now, so the test process must
  // have started within the last hour.
  EXPECT_GT(v["process_start_time_seconds"], now - 3600);
}

}  // namespace
}  // namespace prom
