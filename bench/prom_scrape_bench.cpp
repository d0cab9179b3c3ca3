// The cost of one scrape as the number of gauges grows: gathering the registry and encoding it
// in the text and the delimited protobuf format, with and without gzip. "per_metric" is the time
// per gauge. BM_CopyBody copies a finished text body of the same scrape: the floor that any
// encoder producing those bytes must pay, measured in the same run. BM_GzipText compresses a
// finished text body with prom::gzip, BM_GzipTextZlib the same body with zlib in one deflate
// call at the same (default) level, the way gantrel compressed before.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "lib/prom/exposition.h"
#include "lib/prom/registry.h"

namespace {

// A registry of n node gauges with varied values, named as a plant's would be.
std::unique_ptr<prom::Registry> makeRegistry(int64_t n) {
  auto r = std::make_unique<prom::Registry>();
  for (int64_t i = 0; i < n; ++i) {
    prom::Gauge* g =
        *r->addGauge("plant_line_" + std::to_string(i) + "_temperature_celsius", "From OPC UA");
    g->set(i % 7 == 0 ? 0 : 20.0 + static_cast<double>(i) * 0.37);
  }
  return r;
}

void perMetric(benchmark::State& state) {
  state.counters["per_metric"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Scrape(benchmark::State& state, prom::Format format, bool zip) {
  auto r = makeRegistry(state.range(0));
  prom::Gathered g;
  std::string body, zipped;
  for (auto _ : state) {
    if (!r->gather(g)) state.SkipWithError("gather failed");
    body.clear();
    prom::encode(g, format, body);
    if (zip) {
      zipped.clear();
      if (!prom::gzip(body, zipped)) state.SkipWithError("gzip failed");
    }
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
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

void BM_GzipTextZlib(benchmark::State& state) {
  std::string body = textBody(state), zipped;
  for (auto _ : state) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      state.SkipWithError("deflateInit2 failed");
      break;
    }
    zipped.resize(deflateBound(&z, static_cast<uLong>(body.size())));
    z.next_in = reinterpret_cast<Bytef*>(body.data());
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(zipped.data());
    z.avail_out = static_cast<uInt>(zipped.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate failed");
    zipped.resize(z.total_out);
    deflateEnd(&z);
    benchmark::DoNotOptimize(zipped.data());
  }
  setRatio(state, body, zipped);
  perMetric(state);
}

#define SIZES Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)
BENCHMARK_CAPTURE(BM_Scrape, text, prom::Format::Text, false)->SIZES;
BENCHMARK_CAPTURE(BM_Scrape, protobuf, prom::Format::ProtoDelimited, false)->SIZES;
BENCHMARK_CAPTURE(BM_Scrape, text_gzip, prom::Format::Text, true)->SIZES;
BENCHMARK_CAPTURE(BM_Scrape, protobuf_gzip, prom::Format::ProtoDelimited, true)->SIZES;
BENCHMARK(BM_EncodeText)->SIZES;
BENCHMARK(BM_CopyBody)->SIZES;
BENCHMARK(BM_GzipText)->SIZES;
BENCHMARK(BM_GzipTextZlib)->SIZES;

}  // namespace
