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

#include <deque>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/base/error.h"
#include "lib/prom/metrics.h"

namespace prom {

enum class MetricType { Counter, Gauge };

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
  size_t first;  // index of the first sample in Gathered::samples
  size_t count;  // number of samples, at least 1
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
  enum class Kind { Gauge, Counter, Vec };
  struct Family {
    std::string name;
    const std::pair<const std::string, std::string>* help;  // an entry of helps_
    MetricType type;
    Kind kind;
    Gauge gauge;
    Counter counter;
    std::unique_ptr<CounterVec> vec;
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    size_t operator()(const Family* f) const { return (*this)(f->name); }
  };
  struct NameEq {
    using is_transparent = void;
    static std::string_view name(std::string_view n) { return n; }
    static std::string_view name(const Family* f) { return f->name; }
    bool operator()(const auto& a, const auto& b) const { return name(a) == name(b); }
  };
  base::Result<void> checkFree(const Desc& desc) const;  // REQUIRES: mutex_ held
  base::Result<Family*> add(Desc desc, MetricType type, Kind kind);

  // The families in byte order of their names, sorted at the first gather after a
  // registration.
  using Order = std::vector<const Family*>;
  std::shared_ptr<const Order> order() const;  // REQUIRES: mutex_ held (shared)

  mutable std::shared_mutex mutex_;
  mutable std::mutex orderMutex_;
  mutable std::shared_ptr<const Order> order_;  // guarded by orderMutex_
  // A family costs one deque slot and one index entry: no allocation of its own, and its help
  // text is shared with every family that has the same one.
  std::deque<Family> families_;
  std::unordered_set<const Family*, NameHash, NameEq> byName_;
  std::map<std::string, std::string, std::less<>> helps_;  // help text → its escaped form
  std::vector<std::unique_ptr<Collector>> collectors_;
  std::map<std::string, Desc, std::less<>> collectorDescs_;
};

// The process-wide registry, created on first use with the process collector
// (process_collector.h) registered in it.
Registry& defaultRegistry();

}  // namespace prom
