// The registry: the set of metric families that a scrape reads.
//
// A Registry owns its metrics for its whole life; the pointers that the add functions return
// stay valid as long as the registry does. Families are never removed. Registration refuses,
// with an error value that names the metric, a name that is not a valid metric name, a name that
// is already registered with the same help text and label names (a duplicate), and a name that is
// already registered with another help text or other label names. Collectors (metrics computed
// at scrape time, such as the process metrics) take part in the same checks through their
// descriptions.
//
// Thread safety: every member function may be called from any thread. Registering takes an
// exclusive lock; gather() a shared one, so concurrent scrapes do not wait on each other.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/prom/metrics.h"

namespace prom {

enum class MetricType : uint8_t { Counter, Gauge };

// A family as a collector produces it at scrape time.
struct Metric {
  std::vector<Label> labels;
  double value = 0;
};
struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::Gauge;
  std::vector<Metric> metrics;
};

// What a collector promises to produce, checked at registration.
struct Desc {
  std::string name;
  std::string help;
  std::vector<std::string> labelNames;
};

// Metrics computed when a scrape gathers them.
class Collector {
 public:
  virtual ~Collector() = default;
  // The families this collector may produce. Called once, at registration.
  virtual std::vector<Desc> describe() const = 0;
  // Appends the families of this scrape to out. A family may be left out or have no metrics
  // when its source cannot be read. An error fails the whole scrape. Called concurrently by
  // concurrent scrapes.
  virtual base::Result<void> collect(std::vector<MetricFamily>& out) const = 0;
};

// One scrape's view of the registry: families in byte order of their names, each with at least
// one sample, the samples of a family in order of their label values. Reuse one Gathered across
// scrapes to keep its buffers. The views point into the registry, which never removes a family,
// and into this object: they are valid until the next gather into it or its destruction.
struct Sample {
  const SeriesKey* key;  // null for the one series of a family without labels
  double value;
};
struct FamilyView {
  std::string_view name;
  std::string_view help;
  std::string_view helpText;  // help as the text format's "# HELP" line writes it
  MetricType type;
  uint32_t first;  // index of the first sample in Gathered::samples
  uint32_t count;  // number of samples, at least 1
};
struct Gathered {
  std::vector<FamilyView> families;
  std::vector<Sample> samples;
  // Storage of what collectors produced in this scrape.
  std::vector<MetricFamily> collected;
  std::deque<SeriesKey> collectedKeys;
  std::deque<std::string> collectedHelpTexts;

  void clear();
};

// A help text as the text format's "# HELP" line writes it: "\\" and "\n" escaped.
std::string escapeHelp(std::string_view help);

// Whether name is a valid metric name: not empty, ASCII letters, digits, "_" and ":", not
// beginning with a digit.
bool validMetricName(std::string_view name);
// Whether name is a valid label name: not empty, ASCII letters, digits and "_", not beginning
// with a digit, and not beginning with "__" (reserved).
bool validLabelName(std::string_view name);

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  base::Result<Gauge*> addGauge(std::string name, std::string help);
  base::Result<Counter*> addCounter(std::string name, std::string help);
  base::Result<CounterVec*> addCounterVec(std::string name, std::string help,
                                          std::string labelName);
  // Registers every family the collector describes, or none of them on refusal.
  base::Result<void> addCollector(std::unique_ptr<Collector> collector);

  // Reads every metric into out (cleared first). Fails when a collector fails or produces a
  // family whose name another family already has.
  base::Result<void> gather(Gathered& out) const;

 private:
  enum class Kind : uint8_t { Gauge, Counter, Vec };
  // 24 bytes: the value, the name in names_, and the help text and kind packed in one word.
  struct Family {
    union Value {
      Gauge gauge;
      Counter counter;
      CounterVec* vec;  // owned by vecs_
      Value() : gauge() {}
    } value;
    const char* name;
    uint32_t nameSize;
    uint32_t help : 30;  // number in helps_
    uint32_t kind : 2;   // a Kind
    std::string_view nameView() const { return {name, nameSize}; }
    Kind familyKind() const { return static_cast<Kind>(kind); }
  };
  static_assert(sizeof(Family) == 24);
  struct Help {
    std::string text;
    std::string escaped;  // as the text format's "# HELP" line writes it
  };

  base::Result<void> checkFree(const Desc& desc) const;  // REQUIRES: mutex_ held
  base::Result<Family*> add(Desc desc, Kind kind);
  // The number of the family called name, or kNone. REQUIRES: mutex_ held.
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t find(std::string_view name) const;
  void index(uint32_t number);  // REQUIRES: mutex_ held exclusively; the index has room
  const char* storeName(std::string_view name);  // REQUIRES: mutex_ held exclusively

  // The family numbers in byte order of their names, sorted at the first gather after a
  // registration.
  using Order = std::vector<uint32_t>;
  std::shared_ptr<const Order> order() const;  // REQUIRES: mutex_ held (shared)

  mutable std::shared_mutex mutex_;
  mutable std::mutex orderMutex_;
  mutable std::shared_ptr<const Order> order_;  // guarded by orderMutex_
  // A family costs its 24 bytes in chunks_, its name's bytes in a block of names_, one slot of
  // the index and one of the order. Its help text is shared with every family that has the same
  // one.
  static constexpr uint32_t kChunk = 1024;  // families in a chunk, a power of two
  std::vector<std::unique_ptr<Family[]>> chunks_;
  uint32_t size_ = 0;  // families
  Family& family(uint32_t n) const { return chunks_[n / kChunk][n % kChunk]; }
  // Open addressing with linear probing: family number + 1, 0 for a free slot. The size is a
  // power of two and at most three quarters of it are used.
  std::vector<uint32_t> index_;
  // The names, back to back in blocks that never move.
  std::vector<std::unique_ptr<char[]>> names_;
  char* namesNext_ = nullptr;  // the free end of the block being filled
  size_t namesFree_ = 0;
  std::deque<CounterVec> vecs_;
  std::deque<Help> helps_;
  std::map<std::string_view, uint32_t, std::less<>> helpNumbers_;  // a text of helps_ → number
  std::vector<std::unique_ptr<Collector>> collectors_;
  std::map<std::string, Desc, std::less<>> collectorDescs_;
};

// The process-wide registry, created on first use with the process collector
// (process_collector.h) registered in it.
Registry& defaultRegistry();

}  // namespace prom
