// The cost of one scrape as the number of gauges grows: gathering the registry and encoding it
// in the text and the delimited protobuf format, with and without gzip. "per_metric" is the time
// per gauge. BM_CopyBody copies a finished text body of the same scrape: the floor that any
// encoder producing those bytes must pay, measured in the same run. BM_GzipText compresses a
// finished text body with prom::gzip, BM_GzipTextZlib the same body with zlib in one deflate
// call at the same (default) level, the way gantrel compressed before.
//
// The gzip scrapes compress either the whole body with prom::gzip ("whole") or through a
// prom::GzipCache as the metrics handler does ("cached"), with values that stay as they are
// between scrapes or that all change before each scrape ("changing"), on gauges named as a
// plant's would be or as the test peer's Bulk nodes are ("bulk_", short names). "ratio" is the
// body's size over the compressed size.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/prom/exposition.h"
#include "lib/prom/registry.h"

namespace {

enum class Names { Plant, Bulk };

double value(int64_t i, int64_t round) {
  return i % 7 == 0 && round == 0 ? 0 : 20.0 + static_cast<double>(i + round) * 0.37;
}

// A registry of n node gauges with varied values, named as a plant's would be or as the
// test peer's Bulk nodes.
std::unique_ptr<prom::Registry> makeRegistry(int64_t n, Names names = Names::Plant,
                                             std::vector<prom::Gauge*>* gauges = nullptr) {
  auto r = std::make_unique<prom::Registry>();
  for (int64_t i = 0; i < n; ++i) {
    std::string name = names == Names::Plant
                           ? "plant_line_" + std::to_string(i) + "_temperature_celsius"
                           : "bulk_" + std::to_string(i);
    prom::Gauge* g = *r->addGauge(name, "From OPC UA");
    g->set(value(i, 0));
    if (gauges) gauges->push_back(g);
  }
  return r;
}

void perMetric(benchmark::State& state) {
  state.counters["per_metric"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Scrape(benchmark::State& state, prom::Format format) {
  auto r = makeRegistry(state.range(0));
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

enum class Zip { Whole, Cached };

void BM_ScrapeGzip(benchmark::State& state, prom::Format format, Zip zip, Names names,
                   bool changing) {
  std::vector<prom::Gauge*> gauges;
  auto r = makeRegistry(state.range(0), names, &gauges);
  prom::Gathered g;
  prom::GzipCache cache;
  std::vector<size_t> ends;
  std::string body, zipped;
  int64_t round = 0;
  auto scrape = [&] {
    if (changing) {
      ++round;
      for (size_t i = 0; i < gauges.size(); ++i) gauges[i]->set(value(int64_t(i), round));
    }
    if (!r->gather(g)) state.SkipWithError("gather failed");
    body.clear();
    ends.clear();
    zipped.clear();
    prom::encode(g, format, body, zip == Zip::Cached ? &ends : nullptr);
    bool ok = zip == Zip::Cached ? bool(cache.compress(body, ends, zipped))
                                 : bool(prom::gzip(body, zipped));
    if (!ok) state.SkipWithError("gzip failed");
  };
  // The cache's steady state: from the third scrape on, unchanged segments are reused.
  scrape();
  scrape();
  for (auto _ : state) {
    scrape();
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
BENCHMARK_CAPTURE(BM_Scrape, text, prom::Format::Text)->SIZES;
BENCHMARK_CAPTURE(BM_Scrape, protobuf, prom::Format::ProtoDelimited)->SIZES;
#define GZIP(label, format, zip, names, changing)                                                 \
  BENCHMARK_CAPTURE(BM_ScrapeGzip, label, prom::Format::format, Zip::zip, Names::names, changing) \
      ->SIZES
GZIP(text_gzip_whole, Text, Whole, Plant, false);
GZIP(text_gzip_cached, Text, Cached, Plant, false);
GZIP(text_gzip_whole_changing, Text, Whole, Plant, true);
GZIP(text_gzip_cached_changing, Text, Cached, Plant, true);
GZIP(bulk_text_gzip_whole, Text, Whole, Bulk, false);
GZIP(bulk_text_gzip_cached, Text, Cached, Bulk, false);
GZIP(bulk_text_gzip_whole_changing, Text, Whole, Bulk, true);
GZIP(bulk_text_gzip_cached_changing, Text, Cached, Bulk, true);
GZIP(protobuf_gzip_whole, ProtoDelimited, Whole, Plant, false);
GZIP(protobuf_gzip_cached, ProtoDelimited, Cached, Plant, false);
GZIP(protobuf_gzip_whole_changing, ProtoDelimited, Whole, Plant, true);
GZIP(protobuf_gzip_cached_changing, ProtoDelimited, Cached, Plant, true);
BENCHMARK(BM_EncodeText)->SIZES;
BENCHMARK(BM_CopyBody)->SIZES;
BENCHMARK(BM_GzipText)->SIZES;
BENCHMARK(BM_GzipTextZlib)->SIZES;

}  // namespace
