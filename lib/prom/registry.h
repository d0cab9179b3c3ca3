// The registry: the set of metric families that a scrape reads.
//
// Gauge families are fixed when they are registered: addGauges() takes whole families, each with
// every sample it will ever have (one per label set), and the registry keeps them in one vector
// sorted by name, the gauges of each family next to each other in the order given, each name and
// label text stored once. Whoever holds a gauge sets it in place; a scrape reads the vector in
// order. Counters, labelled counters and collectors (metrics computed at scrape time, such as the
// process metrics) are few; a scrape gathers them afresh.
//
// A Registry owns its metrics for its whole life; the pointers that the add functions return stay
// valid as long as the registry does. Families are never removed. Registration refuses, with an
// error value that names the metric, a name that is not a valid metric name, label names that are
// not valid or not distinct, label values that are not UTF-8, two samples of one family with the
// same label values, a name that is already registered with the same help text and label names
// (a duplicate), and a name that is already registered with another help text or other label
// names. Collectors take part in the same checks through their descriptions.
//
// Thread safety: every member function may be called from any thread. Registering takes an
// exclusive lock; gather() a shared one, so concurrent scrapes do not wait on each other.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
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

// A gauge family to register: its name, help text, label names (in any order) and its samples,
// each given by its label values in the order of labelNames. A family without labels has one
// sample, with no values: {name, help, {}, {{}}}.
struct GaugeFamily {
  std::string name;
  std::string help;
  std::vector<std::string> labelNames;
  std::vector<std::vector<std::string>> samples;
};

// What gauge families share when they have the same help text and label names: the help text,
// the same as the text format's "# HELP" line writes it, and the label names in byte order.
struct FamilyText {
  std::string help;
  std::string helpText;
  std::vector<std::string> labelNames;
  friend bool operator<(const FamilyText& a, const FamilyText& b) {
    return std::tie(a.help, a.labelNames) < std::tie(b.help, b.labelNames);
  }
};

// The labels of one sample as the encoders write them, labels in byte order of their names:
// "{a=\"b\",c=\"d\"}" for the text format and the encoded Metric.label fields for protobuf.
struct LabelTexts {
  std::string_view text;
  std::string_view proto;
};

// A registered gauge family, as a scrape reads it.
struct GaugeFamilyRecord {
  std::string_view name;
  const FamilyText* text;
  const Gauge* gauges;       // its samples, `count` of them, in the order registered
  const LabelTexts* labels;  // the labels of each sample; null for a family without labels
  uint32_t count;
};

// What a collector produced in one scrape, with the help text and the label texts prepared for
// the encoders.
struct CollectedFamily {
  MetricFamily family;          // its metrics in order of their label values
  std::string helpText;         // family.help as the text format's "# HELP" line writes it
  std::vector<SeriesKey> keys;  // the labels of each metric, in the same order
};

// One scrape's view of the registry. The gauge families are those registered by the time of the
// gather; their values are read when the scrape is encoded. Reuse one Gathered across scrapes to
// keep its buffers. It must not outlive the registry.
struct Gathered {
  // The gauge families in byte order of their names.
  std::shared_ptr<const std::vector<GaugeFamilyRecord>> gauges;
  // The collected families in byte order of their names, none without metrics.
  std::vector<CollectedFamily> collected;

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

  // Registers every family, or none of them on refusal. Returns the gauges, family by family and
  // within a family in the order of its samples; they lie next to each other in one array, so
  // the lowest of the pointers and their number span them all. A gauge starts at 0, with its
  // sample present.
  // Each call copies the list of registered families: register many in one call, not one by
  // one.
  base::Result<std::vector<Gauge*>> addGauges(std::vector<GaugeFamily> families);
  base::Result<Gauge*> addGauge(std::string name, std::string help);
  base::Result<Counter*> addCounter(std::string name, std::string help);
  base::Result<CounterVec*> addCounterVec(std::string name, std::string help,
                                          std::string labelName);
  // Registers every family the collector describes, or none of them on refusal.
  base::Result<void> addCollector(std::unique_ptr<Collector> collector);

  // Whether a metric of this name is registered, so that no other may take the name.
  bool registered(std::string_view name) const;

  // Reads the families into out (cleared first). Fails when a collector fails or produces a
  // family whose name another family already has.
  base::Result<void> gather(Gathered& out) const;

 private:
  // The storage of the gauge families of one addGauges() call: allocated once, never moved.
  struct Block;

  // Whether the name is free for a family with this help text and label names (in byte order).
  // REQUIRES: mutex_ held.
  base::Result<void> checkFree(std::string_view name, std::string_view help,
                               const std::vector<std::string>& labelNames) const;
  // addCollector() with the lock held.
  base::Result<void> addCollectorLocked(std::unique_ptr<Collector> collector);

  mutable std::shared_mutex mutex_;
  // Replaced, not changed, by a registration, so that a Gathered keeps the families it has.
  std::shared_ptr<const std::vector<GaugeFamilyRecord>> gauges_;
  std::vector<std::unique_ptr<Block>> blocks_;
  std::set<FamilyText> texts_;
  std::vector<std::unique_ptr<Counter>> counters_;
  std::vector<std::unique_ptr<CounterVec>> vecs_;
  std::vector<std::unique_ptr<Collector>> collectors_;
  std::map<std::string, Desc, std::less<>> collectorDescs_;
};

// The process-wide registry, created on first use with the process collector
// (process_collector.h) registered in it.
Registry& defaultRegistry();

}  // namespace prom
