// Bringing one data change to its gauge: handleMessage on a map of 10 000 nodes, each message for
// the next node in turn, for plain handlers (Double values) and bit handlers (UInt16 values); the
// canonical node id text of a node id; the receive loop's handling of one entry of 10 000 changes
// (ChangeDispatch); and decoding a Publish response of 10 000 changes plus that handling. Every
// benchmark reports allocs_per_msg (per data change), counted by the operator new below.
// The argument of the dispatch benchmarks is how many distinct nodes the messages cycle over:
// 10 000 (a working set of some megabytes, larger than a core's own caches) against 100 (which
// stays in the first-level cache) in the same map: this separates the cost of memory from the
// cost of the instructions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "lib/opcua/message.h"
#include "lib/opcua/node_id.h"
#include "lib/opcua/subscription.h"
#include "src/metrics.h"
#include "src/subscription.h"
#include "src/summary.h"

// Counts every allocation made through the global operator new, from any thread. All out of
// line, so that the compiler does not pair a malloc() or free() it would inline with the
// operator new or delete of a caller and warn of a mismatch.
namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept {
  return operator new(size, t);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kNodes = 10000;

// Runs f with standard error sent to /dev/null (createMetrics logs one line per entry).
template <class F>
void quietly(F&& f) {
  std::fflush(stderr);
  int saved = dup(2);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  close(null);
  f();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
}

// The node list of one benchmark map: ns=1;s=Bulk.<i> as the bulk test peer names them (from
// Bulk.1000 on the texts have 16 characters, past a string's inline buffer, as real node ids
// often are), with metric names made unique by `prefix`, since every map registers in the one
// process-wide registry.
std::vector<gantrel::NodeConfig> nodeList(const std::string& prefix, bool bits) {
  std::vector<gantrel::NodeConfig> nodes;
  nodes.reserve(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    gantrel::NodeConfig c;
    c.NodeName = "ns=1;s=Bulk." + std::to_string(i);
    c.MetricName = prefix + std::to_string(i);
    if (bits) c.ExtractBit = yaml::Value::integer(i % 16);
    nodes.push_back(std::move(c));
  }
  return nodes;
}

struct Fixture {
  gantrel::HandlerMap plain;
  gantrel::HandlerMap bits;
  std::vector<std::string> keys;          // canonical texts, node list order
  std::vector<opcua::NodeId> nodeIds;     // the same nodes as decoded node ids
  opcua::ItemHandles items{101, kNodes};  // the same nodes as monitored items

  Fixture() {
    quietly([&] {
      gantrel::createBuiltinMetrics();
      plain = gantrel::createMetrics(nodeList("bench_plain_", false));
      bits = gantrel::createMetrics(nodeList("bench_bit_", true));
    });
    gantrel::eventSummaryCounter = gantrel::NewEventSummaryCounter(std::chrono::seconds(0));
    for (int i = 0; i < kNodes; ++i) {
      keys.push_back("ns=1;s=Bulk." + std::to_string(i));
      nodeIds.push_back(opcua::NodeId::makeString(1, "Bulk." + std::to_string(i)));
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Sets items processed and the allocations per message counted since `before`, for `perIteration`
// messages in each iteration.
void finish(benchmark::State& state, uint64_t before, size_t perIteration = 1) {
  uint64_t n = allocations.load(std::memory_order_relaxed) - before;
  double messages = static_cast<double>(state.iterations()) * static_cast<double>(perIteration);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(perIteration));
  state.counters["allocs_per_msg"] = benchmark::Counter(static_cast<double>(n) / messages);
  state.counters["time_per_msg"] =
      benchmark::Counter(messages, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The handlers must take the benchmark's value (a refusal would be logged, not measured as a
// gauge update): check it once before measuring.
bool accepts(benchmark::State& state, const gantrel::HandlerMap& map, const std::string& key,
             const opcua::Variant& value) {
  auto r = map.find(key).front().handler->Handle(value);
  if (!r) state.SkipWithError(r.error().text().c_str());
  return r.has_value();
}

void BM_HandleMessagePlain(benchmark::State& state) {
  Fixture& f = fixture();
  const size_t cycle = static_cast<size_t>(state.range(0));
  opcua::Variant value = opcua::Variant::make(opcua::Value(21.5));
  if (!accepts(state, f.plain, f.keys[0], value)) return;
  size_t i = 0;
  uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    gantrel::handleMessage(f.keys[i], value, f.plain);
    if (++i == cycle) i = 0;
  }
  finish(state, before);
}
BENCHMARK(BM_HandleMessagePlain)->Arg(kNodes)->Arg(100);

void BM_HandleMessageBit(benchmark::State& state) {
  Fixture& f = fixture();
  const size_t cycle = static_cast<size_t>(state.range(0));
  opcua::Variant value = opcua::Variant::make(opcua::Value(uint16_t{0x8001}));
  if (!accepts(state, f.bits, f.keys[0], value)) return;
  size_t i = 0;
  uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    gantrel::handleMessage(f.keys[i], value, f.bits);
    if (++i == cycle) i = 0;
  }
  finish(state, before);
}
BENCHMARK(BM_HandleMessageBit)->Arg(kNodes)->Arg(100);

// Baseline for the two above: the map lookup alone.
void BM_MapLookup(benchmark::State& state) {
  Fixture& f = fixture();
  const size_t cycle = static_cast<size_t>(state.range(0));
  size_t i = 0;
  uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto it = f.plain.find(std::string_view(f.keys[i]));
    benchmark::DoNotOptimize(it);
    if (++i == cycle) i = 0;
  }
  finish(state, before);
}
BENCHMARK(BM_MapLookup)->Arg(kNodes)->Arg(100);

// The canonical text of a string node id, into a reused string as the receive loop does.
void BM_NodeIdText(benchmark::State& state) {
  Fixture& f = fixture();
  std::string key;
  size_t i = 0;
  uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    key = opcua::nodeIdText(f.nodeIds[i]);
    benchmark::DoNotOptimize(key.data());
    if (++i == f.nodeIds.size()) i = 0;
  }
  finish(state, before);
}
BENCHMARK(BM_NodeIdText);

// A Publish response with one Double change for each of the 10 000 nodes, with source and server
// timestamps as servers send them for TimestampsToReturn Both.
std::string publishResponse(const Fixture& f) {
  opcua::PublishResponse p;
  p.subscriptionId = 1;
  p.notificationMessage.sequenceNumber = 1;
  opcua::DataChangeNotification dc;
  for (size_t i = 0; i < f.items.size(); ++i) {
    opcua::MonitoredItemNotification n;
    n.clientHandle = f.items.first + static_cast<uint32_t>(i);
    n.value.mask = 0x0D;
    n.value.value = opcua::Variant::make(opcua::Value(n.clientHandle * 0.5));
    n.value.sourceTimestamp = n.value.serverTimestamp = opcua::DateTime{134000000000000000};
    dc.monitoredItems.push_back(std::move(n));
  }
  p.notificationMessage.notificationData = {opcua::ExtensionObject::make(std::move(dc))};
  p.results = {opcua::StatusCode{0}};
  return opcua::encodeMessage(p);
}

// The entry the monitor hands on for a decoded response: its notifications, shared.
opcua::DataChanges entryOf(const opcua::PublishResponse& r) {
  opcua::DataChanges c;
  for (const opcua::ExtensionObject& e : r.notificationMessage.notificationData) {
    if (const auto* dc = e.as<opcua::DataChangeNotification>()) {
      c.notifications.emplace_back(e.decoded, dc);
      c.count += dc->monitoredItems.size();
    }
  }
  return c;
}

// The receive loop's work for one entry of 10 000 changes (plain handlers): item lookup, handler
// records, gauges, message counter and summary counts. Figures are per change.
void BM_ChangeDispatch(benchmark::State& state) {
  Fixture& f = fixture();
  gantrel::ChangeDispatch dispatch(f.items, f.plain);
  auto decoded = opcua::decodeMessage<opcua::PublishResponse>(publishResponse(f));
  opcua::DataChanges entry = entryOf(*decoded);
  uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) dispatch.handle(entry, 1);
  finish(state, before, entry.count);
}
BENCHMARK(BM_ChangeDispatch);

// Decoding a Publish response of 10 000 changes and the receive loop's work for them: what
// gantrel does per change from the bytes of a response to the gauges, but for reading the
// socket and the hand-over between its threads (once per response). Figures are per change.
void BM_DecodeAndDispatch(benchmark::State& state) {
  Fixture& f = fixture();
  gantrel::ChangeDispatch dispatch(f.items, f.plain);
  std::string body = publishResponse(f);
  uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto decoded = opcua::decodeMessage<opcua::PublishResponse>(body);
    if (!decoded) state.SkipWithError(decoded.error().text().c_str());
    dispatch.handle(entryOf(*decoded), 1);
  }
  finish(state, before, f.items.size());
}
BENCHMARK(BM_DecodeAndDispatch);

}  // namespace
