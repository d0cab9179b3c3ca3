// One scrape's answer as the metrics handler makes it (MetricsHandler::serve, text or delimited
// protobuf, no gzip), its body written in fresh memory each time (Fresh), or in the storage of the
// previous answer's body, as the HTTP server hands it back (Reused). The heap is set up as
// gantrel's is (base::mapLargeBlocksAlone), so that a fresh body of 4 MiB and more is a new
// mapping, as in the server. Per scrape: "allocated", the bytes taken through operator new
// (counted by the replacement below), and "faults", the minor page faults, the cost of touching
// memory the process has just taken from the system.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "lib/base/heap.h"
#include "lib/prom/handler.h"
#include "lib/prom/registry.h"

namespace {
std::atomic<uint64_t> allocated{0};
}  // namespace

// Out of line, so that the compiler does not pair an inlined malloc() or free() with a caller's
// operator new or delete and warn of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  allocated.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

constexpr const char* kProtobuf =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";

void BM_Serve(benchmark::State& state, const char* accept, bool reuse) {
  static const bool heap = (base::mapLargeBlocksAlone(), true);
  (void)heap;
  prom::Registry registry;
  std::vector<prom::GaugeFamily> families;
  for (int64_t i = 0; i < state.range(0); ++i) {
    families.push_back(
        {"plant_line_" + std::to_string(i) + "_temperature_celsius", "From OPC UA", {}, {{}}});
  }
  auto gauges = registry.addGauges(std::move(families));
  if (!gauges) return state.SkipWithError("registry");
  for (size_t i = 0; i < gauges->size(); ++i) (*gauges)[i]->set(20.0 + double(i) * 0.37);
  auto handler = prom::MetricsHandler::create(registry);
  if (!handler) return state.SkipWithError("handler");
  std::string spare;
  long faults = minorFaults();
  uint64_t bytes = allocated.load(std::memory_order_relaxed);
  for (auto _ : state) {
    prom::Response r = (*handler)->serve(accept, "", reuse ? std::move(spare) : std::string());
    benchmark::DoNotOptimize(r.body.data());
    if (reuse) spare = std::move(r.body);
  }
  state.counters["faults"] = benchmark::Counter(static_cast<double>(minorFaults() - faults),
                                                benchmark::Counter::kAvgIterations);
  state.counters["allocated"] =
      benchmark::Counter(static_cast<double>(allocated.load(std::memory_order_relaxed) - bytes),
                         benchmark::Counter::kAvgIterations, benchmark::Counter::kIs1024);
}

BENCHMARK_CAPTURE(BM_Serve, TextFresh, "", false)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Serve, TextReused, "", true)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Serve, ProtobufFresh, kProtobuf, false)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Serve, ProtobufReused, kProtobuf, true)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
