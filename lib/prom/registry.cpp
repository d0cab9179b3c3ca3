/*
 * Keeps the registered metrics and assembles a consistent snapshot of them for each scrape. Gauges
 * are registered in batches. Each batch is validated, then laid out in one Block of fixed size
 * whose gauges and texts never move, and listed in gauges_, a name-sorted shared vector that is
 * replaced rather than changed, so a snapshot taken by gather() stays valid. Counters, labelled
 * counters and other collectors are kept as Collector objects whose metric names are recorded in
 * collectorDescs_ and which are read at each gather(). mutex_ is taken exclusively by
 * registrations and shared by gather() and registered(); checkFree() and addCollectorLocked()
 * expect it held.
 */
#include "lib/prom/registry.h"

#include <algorithm>
#include <mutex>
#include <numeric>

#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/prom/process_collector.h"
#include "lib/prom/wire.h"

namespace prom {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Escapes backslash, double quote and newline, the three characters a text-format label value
// cannot hold as they are.
void appendEscapedLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
}

// Adds one label to a series' texts; closeLabels() ends them.
void appendLabel(SeriesKey& key, std::string_view name, std::string_view value) {
  // The first label opens the brace and later ones are joined by commas: labels a="1" and b="2"
  // give {a="1",b="2"} once closed.
  key.text.push_back(key.text.empty() ? '{' : ',');
  key.text += name;
  key.text += "=\"";
  appendEscapedLabelValue(key.text, value);
  key.text.push_back('"');
  // Metric.label (field 1): a LabelPair of name (field 1) and value (field 2).
  size_t pair = 1 + wire::varintSize(name.size()) + name.size() + 1 +
                wire::varintSize(value.size()) + value.size();
  // (1 << 3) | 2 is field 1 with the length-delimited wire type, followed by the LabelPair's
  // length. Each inner field has a one-byte tag, counted as the two 1s in pair. Name "a" with
  // value "b" gives pair = 6.
  wire::appendVarint(key.proto, (1 << 3) | 2);
  wire::appendVarint(key.proto, pair);
  wire::appendBytesField(key.proto, 1, name);
  wire::appendBytesField(key.proto, 2, value);
}

void closeLabels(SeriesKey& key) {
  // A series without labels keeps an empty text, not "{}".
  if (!key.text.empty()) key.text.push_back('}');
}

// The positions of v's elements in the order of their values.
template <class T>
std::vector<size_t> orderOf(const std::vector<T>& v) {
  std::vector<size_t> order(v.size());
  std::iota(order.begin(), order.end(), 0);
  // Example: {"b", "a", "c"} gives {1, 0, 2}. Equal values end up next to each other, which the
  // duplicate checks in prepare() rely on.
  std::sort(order.begin(), order.end(), [&v](size_t a, size_t b) { return v[a] < v[b]; });
  return order;
}

// Checks a family on its own, puts its label names in byte order (and the values of each sample
// with them), and makes the label texts of its samples.
base::Result<std::vector<SeriesKey>> prepare(GaugeFamily& f) {
  auto name = [&f] { return base::quote(f.name); };  // for errors only
  // The checks run in a fixed order: metric name, label names, a sample existing, label names
  // repeated, value count and UTF-8 of each sample, then repeated label sets.
  if (!validMetricName(f.name)) return base::fail(name() + " is not a valid metric name");
  for (const std::string& l : f.labelNames) {
    if (!validLabelName(l)) {
      return base::fail(base::format("metric %s: %s is not a valid label name", name().c_str(),
                                     base::quote(l).c_str()));
    }
  }
  if (f.samples.empty()) return base::fail("metric " + name() + " has no samples");
  // Sorting positions instead of names lets the same permutation apply to every sample. Names
  // {"z", "a"} with a sample {"1", "2"} become {"a", "z"} and {"2", "1"}.
  std::vector<size_t> order = orderOf(f.labelNames);
  for (size_t i = 1; i < order.size(); ++i) {
    if (f.labelNames[order[i]] == f.labelNames[order[i - 1]]) {
      return base::fail(base::format("metric %s: label %s is given twice", name().c_str(),
                                     base::quote(f.labelNames[order[i]]).c_str()));
    }
  }
  auto permute = [&order](std::vector<std::string>& v) {
    std::vector<std::string> sorted;
    sorted.reserve(v.size());
    for (size_t i : order) sorted.push_back(std::move(v[i]));
    v = std::move(sorted);
  };
  for (std::vector<std::string>& values : f.samples) {
    if (values.size() != order.size()) {
      return base::fail(base::format("metric %s: a sample has %zu label values for %zu labels",
                                     name().c_str(), values.size(), order.size()));
    }
    for (const std::string& v : values) {
      if (!base::validUtf8(v)) {
        return base::fail(base::format("metric %s: label value %s is not valid UTF-8",
                                       name().c_str(), base::quote(v).c_str()));
      }
    }
    permute(values);
  }
  permute(f.labelNames);

  if (f.labelNames.empty()) {
    if (f.samples.size() > 1)
      return base::fail("metric " + name() + " has two samples without labels");
    // An unlabelled family gets no keys at all; addGauges() takes an empty key list to mean no
    // labels.
    return std::vector<SeriesKey>();
  }
  std::vector<SeriesKey> keys(f.samples.size());
  for (size_t s = 0; s < keys.size(); ++s) {
    for (size_t l = 0; l < f.labelNames.size(); ++l) {
      appendLabel(keys[s], f.labelNames[l], f.samples[s][l]);
    }
    closeLabels(keys[s]);
  }
  // Keys are built before this check so that the error can show the repeated label set. Samples
  // compare as whole vectors of values, so two equal sets sort next to each other.
  std::vector<size_t> bySet = orderOf(f.samples);
  for (size_t i = 1; i < bySet.size(); ++i) {
    if (f.samples[bySet[i]] == f.samples[bySet[i - 1]]) {
      return base::fail("metric " + name() + " has two samples with the labels " +
                        keys[bySet[i]].text);
    }
  }
  return keys;
}

// The gauge family named `name`, or the end.
std::vector<GaugeFamilyRecord>::const_iterator findGauges(
    const std::vector<GaugeFamilyRecord>& families, std::string_view name) {
  // Binary search, valid only because families is kept sorted by name.
  auto it =
      std::lower_bound(families.begin(), families.end(), name,
                       [](const GaugeFamilyRecord& r, std::string_view n) { return r.name < n; });
  return it != families.end() && it->name == name ? it : families.end();
}

// Counters and labelled counters, read at each scrape like any collector's metrics.
class CounterCollector : public Collector {
 public:
  CounterCollector(Desc desc, const Counter* counter, const CounterVec* vec)
      : desc_(std::move(desc)), counter_(counter), vec_(vec) {}

  std::vector<Desc> describe() const override { return {desc_}; }

  base::Result<void> collect(std::vector<MetricFamily>& out) const override {
    // The family is added even when it has no samples; gather() drops empty families afterwards,
    // e.g. a CounterVec with no series yet.
    MetricFamily& f =
        out.emplace_back(MetricFamily{desc_.name, desc_.help, MetricType::Counter, {}});
    if (counter_) {
      f.metrics.push_back({{}, counter_->value()});
    } else {
      // Series come in byte order of their label value, each with the one label of the vector.
      vec_->forEach([&](std::string_view value, double count) {
        f.metrics.push_back({{Label{vec_->labelName(), std::string(value)}}, count});
      });
    }
    return {};
  }

 private:
  Desc desc_;
  // The constructor's callers set exactly one of counter_ and vec_; collect() reads counter_ when
  // it is set and vec_ otherwise.
  const Counter* counter_;  // a counter without labels, or
  const CounterVec* vec_;   // counters by one label
};

}  // namespace

std::string escapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    // Only backslash and newline are escaped; help text may keep double quotes.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool validMetricName(std::string_view name) {
  // A metric name matches [a-zA-Z_:][a-zA-Z0-9_:]*: an empty name or one starting with a digit
  // fails.
  if (name.empty() || isDigit(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isLetter(c) || isDigit(c) || c == '_' || c == ':'; });
}

bool validLabelName(std::string_view name) {
  // Label names are like metric names without ':', and a leading "__" is refused as well.
  if (name.empty() || isDigit(name[0]) || name.starts_with("__")) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isLetter(c) || isDigit(c) || c == '_'; });
}

SeriesKey makeSeriesKey(const std::vector<Label>& labels) {
  SeriesKey key;
  for (const Label& l : labels) appendLabel(key, l.name, l.value);
  closeLabels(key);
  return key;
}

Counter& CounterVec::with(std::string_view labelValue) {
  std::lock_guard lock(mutex_);
  // The transparent std::less<> comparator lets find() take the string_view, so a string is built
  // only for a new series.
  auto it = series_.find(labelValue);
  if (it == series_.end()) {
    it = series_.emplace(std::string(labelValue), std::make_unique<Counter>()).first;
  }
  return *it->second;
}

void Gathered::clear() {
  gauges.reset();
  collected.clear();
}

struct Registry::Block {
  // The gauges are created in place at their final count and the vector never grows, so pointers
  // into it stay valid.
  explicit Block(size_t gauges) : gauges(gauges) {}
  std::string texts;  // the names and label texts; reserved in full, so never moved
  std::vector<LabelTexts> labels;
  std::vector<Gauge> gauges;
};

// gauges_ starts as an empty list and is never null, so findGauges(*gauges_, ...) needs no check.
Registry::Registry() : gauges_(std::make_shared<const std::vector<GaugeFamilyRecord>>()) {}
Registry::~Registry() = default;

base::Result<void> Registry::checkFree(std::string_view name, std::string_view help,
                                       const std::vector<std::string>& labelNames) const {
  std::string_view takenHelp;
  const std::vector<std::string>* takenLabels;
  if (auto g = findGauges(*gauges_, name); g != gauges_->end()) {
    takenHelp = g->text->help;
    takenLabels = &g->text->labelNames;
  } else if (auto c = collectorDescs_.find(name); c != collectorDescs_.end()) {
    takenHelp = c->second.help;
    takenLabels = &c->second.labelNames;
  } else {
    return {};
  }
  // An identical earlier registration and a conflicting one are reported with different messages.
  if (takenHelp == help && *takenLabels == labelNames) {
    return base::fail("duplicate registration of metric " + base::quote(name));
  }
  return base::fail("metric " + base::quote(name) +
                    " is already registered with a different help text or label names");
}

base::Result<std::vector<Gauge*>> Registry::addGauges(std::vector<GaugeFamily> families) {
  std::vector<std::vector<SeriesKey>> keys;  // of the labelled families
  keys.reserve(families.size());
  for (GaugeFamily& f : families) {
    auto k = prepare(f);
    // Validation runs before the lock, and prepare() only rewrites the local families, so a
    // failure leaves the registry untouched.
    if (!k) return base::fail(k.error());
    keys.push_back(std::move(*k));
  }
  // The families in byte order of their names: so they lie in the block, and so a scrape reads
  // them.
  std::vector<size_t> order(families.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return families[a].name < families[b].name; });

  std::unique_lock lock(mutex_);
  for (size_t i = 0; i < order.size(); ++i) {
    const GaugeFamily& f = families[order[i]];
    if (auto ok = checkFree(f.name, f.help, f.labelNames); !ok) return base::fail(ok.error());
    // After sorting, equal names in one batch are neighbours, so comparing with the previous
    // family finds every repeat within the batch.
    if (i > 0 && families[order[i - 1]].name == f.name) {
      const GaugeFamily& first = families[order[i - 1]];
      if (first.help == f.help && first.labelNames == f.labelNames) {
        return base::fail("duplicate registration of metric " + base::quote(f.name));
      }
      return base::fail("metric " + base::quote(f.name) +
                        " is already registered with a different help text or label names");
    }
  }

  // Exact sizes are reserved before any store(), so neither block->texts nor block->labels ever
  // reallocates and the string_views and the labels pointer stored in records stay valid.
  size_t samples = 0, labelled = 0, texts = 0;
  for (size_t i = 0; i < families.size(); ++i) {
    samples += families[i].samples.size();
    texts += families[i].name.size();
    labelled += keys[i].size();
    for (const SeriesKey& k : keys[i]) texts += k.text.size() + k.proto.size();
  }
  auto block = std::make_unique<Block>(samples);
  block->texts.reserve(texts);
  block->labels.reserve(labelled);
  auto store = [&block](std::string_view text) {
    size_t at = block->texts.size();
    block->texts += text;
    return std::string_view(block->texts).substr(at, text.size());
  };
  std::vector<GaugeFamilyRecord> added;
  added.reserve(families.size());
  std::vector<size_t> first(families.size());  // each family's first gauge in the block
  size_t next = 0;
  const FamilyText* text = nullptr;  // most families share their help text and label names
  for (size_t i : order) {
    GaugeFamily& f = families[i];
    // Consecutive families with the same help and label names reuse the previous text without a
    // lookup. f.help and f.labelNames are moved out only when a lookup is made.
    if (!text || text->help != f.help || text->labelNames != f.labelNames) {
      FamilyText key{std::move(f.help), {}, std::move(f.labelNames)};
      auto it = texts_.find(key);
      if (it == texts_.end()) {
        // The escaped help is computed only when a new text is inserted.
        key.helpText = escapeHelp(key.help);
        it = texts_.insert(std::move(key)).first;
      }
      text = &*it;
    }
    const LabelTexts* labels = nullptr;
    if (!keys[i].empty()) {
      labels = block->labels.data() + block->labels.size();
      for (const SeriesKey& k : keys[i]) {
        std::string_view t = store(k.text);
        block->labels.push_back({t, store(k.proto)});
      }
    }
    first[i] = next;
    // Gauges are laid out in name order, while first[] remembers each family's place by its
    // original index.
    added.push_back({store(f.name), text, &block->gauges[next], labels,
                     static_cast<uint32_t>(f.samples.size())});
    next += f.samples.size();
  }

  auto merged = std::make_shared<std::vector<GaugeFamilyRecord>>();
  merged->reserve(gauges_->size() + added.size());
  // Both lists are sorted by name, so the merge keeps gauges_ sorted. A new vector is built and
  // swapped in, so a snapshot held by a running gather() keeps the old list.
  std::merge(
      gauges_->begin(), gauges_->end(), added.begin(), added.end(), std::back_inserter(*merged),
      [](const GaugeFamilyRecord& a, const GaugeFamilyRecord& b) { return a.name < b.name; });
  gauges_ = std::move(merged);

  std::vector<Gauge*> out;
  out.reserve(samples);
  // The result follows the caller's order of families and samples, not the block's. Families "b"
  // with two samples and "a" with one give gauges 1, 2 for "b" and 0 for "a".
  for (size_t i = 0; i < families.size(); ++i) {
    for (size_t s = 0; s < families[i].samples.size(); ++s) {
      out.push_back(&block->gauges[first[i] + s]);
    }
  }
  blocks_.push_back(std::move(block));
  return out;
}

base::Result<Gauge*> Registry::addGauge(std::string name, std::string help) {
  // One family without label names and with one sample holding no values.
  auto g = addGauges({GaugeFamily{std::move(name), std::move(help), {}, {{}}}});
  if (!g) return base::fail(g.error());
  return g->front();
}

base::Result<Counter*> Registry::addCounter(std::string name, std::string help) {
  // The counter is made before the lock and stored only when registration succeeds; otherwise it
  // is freed on return.
  auto counter = std::make_unique<Counter>();
  std::unique_lock lock(mutex_);
  auto ok = addCollectorLocked(std::make_unique<CounterCollector>(
      Desc{std::move(name), std::move(help), {}}, counter.get(), nullptr));
  // The collector keeps a raw pointer, and counters_ owns the counter from here on.
  if (!ok) return base::fail(ok.error());
  return counters_.emplace_back(std::move(counter)).get();
}

base::Result<CounterVec*> Registry::addCounterVec(std::string name, std::string help,
                                                  std::string labelName) {
  // labelName is copied into the vector here, because the same string is then moved into the Desc.
  auto vec = std::make_unique<CounterVec>(labelName);
  std::unique_lock lock(mutex_);
  auto ok = addCollectorLocked(std::make_unique<CounterCollector>(
      Desc{std::move(name), std::move(help), {std::move(labelName)}}, nullptr, vec.get()));
  if (!ok) return base::fail(ok.error());
  return vecs_.emplace_back(std::move(vec)).get();
}

base::Result<void> Registry::addCollector(std::unique_ptr<Collector> collector) {
  std::unique_lock lock(mutex_);
  return addCollectorLocked(std::move(collector));
}

base::Result<void> Registry::addCollectorLocked(std::unique_ptr<Collector> collector) {
  std::vector<Desc> descs = collector->describe();
  // Every description is checked before any is recorded, so a collector that fails registers none
  // of its names.
  for (size_t i = 0; i < descs.size(); ++i) {
    const Desc& d = descs[i];
    if (!validMetricName(d.name))
      return base::fail(base::quote(d.name) + " is not a valid metric name");
    for (const std::string& l : d.labelNames) {
      if (!validLabelName(l)) {
        return base::fail(base::format("metric %s: %s is not a valid label name",
                                       base::quote(d.name).c_str(), base::quote(l).c_str()));
      }
    }
    if (auto ok = checkFree(d.name, d.help, d.labelNames); !ok) return ok;
    // Names repeated within the same collector are found by comparing with all earlier
    // descriptions.
    for (size_t j = 0; j < i; ++j) {
      if (descs[j].name == d.name) {
        return base::fail("duplicate registration of metric " + base::quote(d.name));
      }
    }
  }
  for (Desc& d : descs) {
    // The name is copied first because the Desc it belongs to is moved into the same call.
    std::string name = d.name;
    collectorDescs_.emplace(std::move(name), std::move(d));
  }
  collectors_.push_back(std::move(collector));
  return {};
}

bool Registry::registered(std::string_view name) const {
  std::shared_lock lock(mutex_);
  return findGauges(*gauges_, name) != gauges_->end() || collectorDescs_.contains(name);
}

base::Result<void> Registry::gather(Gathered& out) const {
  // out is cleared first and again on each failure, so a failed gather() leaves it empty.
  out.clear();
  std::shared_lock lock(mutex_);
  // The gauges snapshot is only a shared pointer copy; the gauge values are read later from the
  // Blocks.
  out.gauges = gauges_;
  std::vector<MetricFamily> families;
  for (const auto& c : collectors_) {
    if (auto ok = c->collect(families); !ok) {
      out.clear();
      return ok;
    }
  }
  // Empty families are removed before the duplicate check, so an empty family never counts as a
  // repeat.
  std::erase_if(families, [](const MetricFamily& f) { return f.metrics.empty(); });
  std::stable_sort(families.begin(), families.end(),
                   [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  for (size_t i = 0; i < families.size(); ++i) {
    const std::string& name = families[i].name;
    // Sorting put equal names next to each other. A name also held by a gauge family counts as
    // gathered twice.
    if (findGauges(*gauges_, name) != gauges_->end() || (i > 0 && families[i - 1].name == name)) {
      std::string copy = name;
      out.clear();
      return base::fail("metric family " + base::quote(copy) + " was gathered more than once");
    }
  }
  out.collected.reserve(families.size());
  for (MetricFamily& f : families) {
    // Samples are ordered by their label values alone, compared in sequence. Stable sorting keeps
    // the collector's order for equal sets.
    std::stable_sort(f.metrics.begin(), f.metrics.end(), [](const Metric& a, const Metric& b) {
      return std::lexicographical_compare(
          a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
          [](const Label& x, const Label& y) { return x.value < y.value; });
    });
    CollectedFamily& c = out.collected.emplace_back();
    // Help text and series keys are computed once here, so that each encoder can reuse them.
    c.helpText = escapeHelp(f.help);
    c.keys.reserve(f.metrics.size());
    for (const Metric& m : f.metrics) c.keys.push_back(makeSeriesKey(m.labels));
    c.family = std::move(f);
  }
  return {};
}

Registry& defaultRegistry() {
  // Never destroyed: a thread still scraping while the process exits must not find the registry
  // gone.
  union Holder {
    Registry registry;
    Holder() : registry() {
      // Cannot be refused: the registry is empty and the names are fixed and valid.
      (void)registry.addCollector(std::make_unique<ProcessCollector>());
    }
    ~Holder() {}
  };
  // A function-local static is built once, on the first call, and C++ makes that start-up
  // thread-safe.
  static Holder holder;
  return holder.registry;
}

}  // namespace prom
