// Decoding a Publish response: the cost per data-change notification, against a same-run
// baseline of decoding the bare values as one Double array.
#include <benchmark/benchmark.h>

#include "lib/opcua/message.h"

namespace {

std::string publishResponse(int notifications) {
  opcua::PublishResponse p;
  p.subscriptionId = 1;
  p.notificationMessage.sequenceNumber = 1;
  opcua::DataChangeNotification dcn;
  dcn.monitoredItems.reserve(static_cast<size_t>(notifications));
  for (int i = 0; i < notifications; ++i) {
    opcua::MonitoredItemNotification n;
    n.clientHandle = static_cast<uint32_t>(i + 1);
    n.value.mask = 0x05;  // value and source timestamp, as servers send by default
    n.value.value = opcua::Variant::make(opcua::Value(i * 0.25));
    n.value.sourceTimestamp.ticks = 133000000000000000 + i;
    dcn.monitoredItems.push_back(std::move(n));
  }
  p.notificationMessage.notificationData = {opcua::ExtensionObject::make(std::move(dcn))};
  p.results = {opcua::StatusCode{0}};
  return opcua::encodeMessage(p);
}

void BM_DecodePublishResponse(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string body = publishResponse(n);
  for (auto _ : state) {
    auto r = opcua::decodeMessage<opcua::PublishResponse>(body);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodePublishResponse)->Arg(10)->Arg(1000)->Arg(100000);

// Baseline: the same number of doubles as one Variant array (no per-item structure).
void BM_DecodeDoubleArray(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  opcua::List l;
  l.typeId = 11;
  for (int i = 0; i < n; ++i) l.items.emplace_back(i * 0.25);
  std::string bytes = opcua::encodeToBytes(opcua::Variant::make(opcua::Value(std::move(l))));
  for (auto _ : state) {
    auto r = opcua::decodeAll<opcua::Variant>(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DecodeDoubleArray)->Arg(1000);

}  // namespace
