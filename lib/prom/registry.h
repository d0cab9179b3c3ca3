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
#include <utility>
#include <variant>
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
  // A help text and the same as the text format's "# HELP" line writes it, shared by every family
  // that has it.
  using Help = std::pair<const std::string, std::string>;
  struct Family {
    template <class T, class... Args>
    Family(const Help& help, std::in_place_type_t<T> type, Args&&... args)
        : help(&help), value(type, std::forward<Args>(args)...) {}
    const Help* help;
    std::variant<Gauge, Counter, std::unique_ptr<CounterVec>> value;
  };

  base::Result<void> checkFree(const Desc& desc) const;  // REQUIRES: mutex_ held
  // Registers a family whose value is made from args. T is an alternative of Family::value.
  template <class T, class... Args>
  base::Result<T*> add(Desc desc, Args&&... args);

  mutable std::shared_mutex mutex_;
  // The families in byte order of their names. Nodes of a map never move, so the metrics keep
  // their addresses.
  std::map<std::string, Family, std::less<>> families_;
  std::vector<const CounterVec*> vecs_;                    // the CounterVec families' values
  std::map<std::string, std::string, std::less<>> helps_;  // text → escaped
  std::vector<std::unique_ptr<Collector>> collectors_;
  std::map<std::string, Desc, std::less<>> collectorDescs_;
};

// The process-wide registry, created on first use with the process collector
// (process_collector.h) registered in it.
Registry& defaultRegistry();

}  // namespace prom
