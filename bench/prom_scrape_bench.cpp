// The cost of one scrape as the number of gauges grows: gathering the registry and encoding it
// in the text and the delimited protobuf format, with and without gzip. "per_metric" is the time
// per gauge. BM_CopyBody copies a finished text body of the same scrape: the floor that any
// encoder producing those bytes must pay, measured in the same run. BM_GzipText compresses a
// finished text body with prom::gzip.
//
// The gzip scrapes run on gauges named as a plant's would be or as the test peer's Bulk nodes
// are ("bulk_", short names). "ratio" is the body's size over the compressed size. The labelled
// scrapes run on the same number of gauges as families of 10 samples with two labels each, as
// bench/memory.py --family-size 10 serves them.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/prom/exposition.h"
#include "lib/prom/registry.h"

namespace {

enum class Names { Plant, Bulk, Labelled };

double value(int64_t i) { return i % 7 == 0 ? 0 : 20.0 + static_cast<double>(i) * 0.37; }

// A registry of n node gauges with varied values, registered at once as gantrel registers the
// node list's, named as a plant's would be or as the test peer's Bulk nodes.
std::unique_ptr<prom::Registry> makeRegistry(int64_t n, Names names = Names::Plant) {
  auto r = std::make_unique<prom::Registry>();
  std::vector<prom::GaugeFamily> families;
  for (int64_t i = 0; i < n; ++i) {
    if (names == Names::Labelled) {
      std::string f = std::to_string(i / 10);
      if (i % 10 == 0) families.push_back({"bulk_" + f, "From OPC UA", {"line", "unit"}, {}});
      families.back().samples.push_back({f, std::to_string(i % 10)});
      continue;
    }
    std::string name = names == Names::Plant
                           ? "plant_line_" + std::to_string(i) + "_temperature_celsius"
                           : "bulk_" + std::to_string(i);
    families.push_back({name, "From OPC UA", {}, {{}}});
  }
  std::vector<prom::Gauge*> gauges = *r->addGauges(std::move(families));
  for (int64_t i = 0; i < n; ++i) gauges[i]->set(value(i));
  return r;
}

void perMetric(benchmark::State& state) {
  state.counters["per_metric"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Scrape(benchmark::State& state, prom::Format format, Names names) {
  auto r = makeRegistry(state.range(0), names);
  prom::Gathered g;
  std::string body;
  for (auto _ : state) {
    if (!r->gather(g)) state.SkipWithError("gather failed");
    body.clear();
    prom::encode(g, format, body);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  perMetric(state);
}

void BM_ScrapeGzip(benchmark::State& state, prom::Format format, Names names) {
  auto r = makeRegistry(state.range(0), names);
  prom::Gathered g;
  std::string body, zipped;
  for (auto _ : state) {
    if (!r->gather(g)) state.SkipWithError("gather failed");
    body.clear();
    zipped.clear();
    prom::encode(g, format, body);
    if (!prom::gzip(body, zipped)) state.SkipWithError("gzip failed");
    benchmark::DoNotOptimize(zipped.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["ratio"] = static_cast<double>(body.size()) / static_cast<double>(zipped.size());
  perMetric(state);
}

void BM_EncodeText(benchmark::State& state) {
  auto r = makeRegistry(state.range(0));
  prom::Gathered g;
  if (!r->gather(g)) state.SkipWithError("gather failed");
  std::string body;
  for (auto _ : state) {
    body.clear();
    prom::encode(g, prom::Format::Text, body);
    benchmark::DoNotOptimize(body.data());
  }
  perMetric(state);
}

// The text body of a scrape of n gauges.
std::string textBody(benchmark::State& state) {
  auto r = makeRegistry(state.range(0));
  prom::Gathered g;
  if (!r->gather(g)) state.SkipWithError("gather failed");
  std::string body;
  prom::encode(g, prom::Format::Text, body);
  return body;
}

void setRatio(benchmark::State& state, const std::string& body, const std::string& zipped) {
  state.counters["ratio"] = static_cast<double>(body.size()) / static_cast<double>(zipped.size());
}

void BM_CopyBody(benchmark::State& state) {
  std::string body = textBody(state), copy;
  for (auto _ : state) {
    copy.assign(body);
    benchmark::DoNotOptimize(copy.data());
  }
  perMetric(state);
}

void BM_GzipText(benchmark::State& state) {
  std::string body = textBody(state), zipped;
  for (auto _ : state) {
    zipped.clear();
    if (!prom::gzip(body, zipped)) state.SkipWithError("gzip failed");
    benchmark::DoNotOptimize(zipped.data());
  }
  setRatio(state, body, zipped);
  perMetric(state);
}

#define SIZES Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)
BENCHMARK_CAPTURE(BM_Scrape, text, prom::Format::Text, Names::Plant)->SIZES;
BENCHMARK_CAPTURE(BM_Scrape, protobuf, prom::Format::ProtoDelimited, Names::Plant)->SIZES;
BENCHMARK_CAPTURE(BM_Scrape, labelled_text, prom::Format::Text, Names::Labelled)->SIZES;
BENCHMARK_CAPTURE(BM_Scrape, labelled_protobuf, prom::Format::ProtoDelimited, Names::Labelled)
    ->SIZES;
BENCHMARK_CAPTURE(BM_ScrapeGzip, text_gzip, prom::Format::Text, Names::Plant)->SIZES;
BENCHMARK_CAPTURE(BM_ScrapeGzip, bulk_text_gzip, prom::Format::Text, Names::Bulk)->SIZES;
BENCHMARK_CAPTURE(BM_ScrapeGzip, protobuf_gzip, prom::Format::ProtoDelimited, Names::Plant)->SIZES;
BENCHMARK(BM_EncodeText)->SIZES;
BENCHMARK(BM_CopyBody)->SIZES;
BENCHMARK(BM_GzipText)->SIZES;

}  // namespace
