#include "lib/prom/registry.h"

#include <algorithm>
#include <mutex>

#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/prom/process_collector.h"
#include "lib/prom/wire.h"

namespace prom {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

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

}  // namespace

std::string escapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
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
  if (name.empty() || isDigit(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isLetter(c) || isDigit(c) || c == '_' || c == ':'; });
}

bool validLabelName(std::string_view name) {
  if (name.empty() || isDigit(name[0]) || name.starts_with("__")) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isLetter(c) || isDigit(c) || c == '_'; });
}

SeriesKey makeSeriesKey(std::vector<Label> labels) {
  SeriesKey key;
  if (!labels.empty()) {
    key.text.push_back('{');
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) key.text.push_back(',');
      key.text += labels[i].name;
      key.text += "=\"";
      appendEscapedLabelValue(key.text, labels[i].value);
      key.text.push_back('"');
    }
    key.text.push_back('}');
  }
  std::string pair;
  for (const Label& l : labels) {
    pair.clear();
    wire::appendBytesField(pair, 1, l.name);
    wire::appendBytesField(pair, 2, l.value);
    wire::appendBytesField(key.proto, 1, pair);
  }
  key.labels = std::move(labels);
  return key;
}

Counter& CounterVec::with(std::string_view labelValue) {
  std::lock_guard lock(mutex_);
  auto it = series_.find(labelValue);
  if (it == series_.end()) {
    auto s = std::make_unique<Series>();
    s->key = makeSeriesKey({Label{labelName_, std::string(labelValue)}});
    it = series_.emplace(std::string(labelValue), std::move(s)).first;
  }
  return it->second->counter;
}

void Gathered::clear() {
  families.clear();
  samples.clear();
  collected.clear();
  collectedKeys.clear();
  collectedHelpTexts.clear();
}

Registry::Registry() = default;
Registry::~Registry() = default;

base::Result<void> Registry::checkFree(const Desc& desc) const {
  if (!validMetricName(desc.name)) {
    return base::fail(base::quote(desc.name) + " is not a valid metric name");
  }
  for (const std::string& l : desc.labelNames) {
    if (!validLabelName(l)) {
      return base::fail(base::format("metric %s: %s is not a valid label name",
                                     base::quote(desc.name).c_str(), base::quote(l).c_str()));
    }
  }
  std::string_view help;
  std::vector<std::string> labelNames;
  if (auto it = byName_.find(std::string_view(desc.name)); it != byName_.end()) {
    help = (*it)->help->first;
    if ((*it)->vec) labelNames.push_back((*it)->vec->labelName());
  } else if (auto c = collectorDescs_.find(desc.name); c != collectorDescs_.end()) {
    help = c->second.help;
    labelNames = c->second.labelNames;
  } else {
    return {};
  }
  if (help == desc.help && labelNames == desc.labelNames) {
    return base::fail("duplicate registration of metric " + base::quote(desc.name));
  }
  return base::fail("metric " + base::quote(desc.name) +
                    " is already registered with a different help text or label names");
}

base::Result<Registry::Family*> Registry::add(Desc desc, MetricType type, Kind kind) {
  std::unique_lock lock(mutex_);
  if (auto ok = checkFree(desc); !ok) return base::fail(ok.error());
  auto help = helps_.find(desc.help);
  if (help == helps_.end()) {
    std::string escaped = escapeHelp(desc.help);
    help = helps_.emplace(std::move(desc.help), std::move(escaped)).first;
  }
  Family& f = families_.emplace_back();
  f.name = std::move(desc.name);
  f.help = &*help;
  f.type = type;
  f.kind = kind;
  if (kind == Kind::Vec) f.vec = std::make_unique<CounterVec>(std::move(desc.labelNames[0]));
  byName_.insert(&f);
  std::lock_guard orderLock(orderMutex_);
  order_.reset();
  return &f;
}

base::Result<Gauge*> Registry::addGauge(std::string name, std::string help) {
  auto f = add(Desc{std::move(name), std::move(help), {}}, MetricType::Gauge, Kind::Gauge);
  if (!f) return base::fail(f.error());
  return &(*f)->gauge;
}

base::Result<Counter*> Registry::addCounter(std::string name, std::string help) {
  auto f = add(Desc{std::move(name), std::move(help), {}}, MetricType::Counter, Kind::Counter);
  if (!f) return base::fail(f.error());
  return &(*f)->counter;
}

base::Result<CounterVec*> Registry::addCounterVec(std::string name, std::string help,
                                                  std::string labelName) {
  auto f = add(Desc{std::move(name), std::move(help), {std::move(labelName)}}, MetricType::Counter,
               Kind::Vec);
  if (!f) return base::fail(f.error());
  return (*f)->vec.get();
}

base::Result<void> Registry::addCollector(std::unique_ptr<Collector> collector) {
  std::vector<Desc> descs = collector->describe();
  std::unique_lock lock(mutex_);
  for (size_t i = 0; i < descs.size(); ++i) {
    if (auto ok = checkFree(descs[i]); !ok) return ok;
    for (size_t j = 0; j < i; ++j) {
      if (descs[j].name == descs[i].name) {
        return base::fail("duplicate registration of metric " + base::quote(descs[i].name));
      }
    }
  }
  for (Desc& d : descs) {
    std::string name = d.name;
    collectorDescs_.emplace(std::move(name), std::move(d));
  }
  collectors_.push_back(std::move(collector));
  return {};
}

std::shared_ptr<const Registry::Order> Registry::order() const {
  std::lock_guard lock(orderMutex_);
  if (order_) return order_;
  auto o = std::make_shared<Order>();
  o->reserve(families_.size());
  for (const Family& f : families_) o->push_back(&f);
  std::sort(o->begin(), o->end(),
            [](const Family* a, const Family* b) { return a->name < b->name; });
  order_ = std::move(o);
  return order_;
}

base::Result<void> Registry::gather(Gathered& out) const {
  out.clear();
  std::shared_lock lock(mutex_);
  for (const auto& c : collectors_) {
    if (auto ok = c->collect(out.collected); !ok) return ok;
  }
  std::shared_ptr<const Order> o = order();
  out.samples.reserve(o->size());
  out.families.reserve(o->size());
  // The families lie in registration order, not name order: fetch them ahead of use.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < o->size(); ++i) {
    if (i + kAhead < o->size()) __builtin_prefetch((*o)[i + kAhead]);
    const Family& f = *(*o)[i];
    size_t first = out.samples.size();
    switch (f.kind) {
      case Kind::Gauge:
        out.samples.push_back({nullptr, f.gauge.value()});
        break;
      case Kind::Counter:
        out.samples.push_back({nullptr, f.counter.value()});
        break;
      case Kind::Vec:
        f.vec->forEach([&](const SeriesKey& k, double v) { out.samples.push_back({&k, v}); });
        break;
    }
    size_t count = out.samples.size() - first;
    if (count > 0) {
      out.families.push_back({f.name, f.help->first, f.help->second, f.type, first, count});
    }
  }
  bool merged = false;
  for (MetricFamily& mf : out.collected) {
    if (mf.metrics.empty()) continue;
    std::stable_sort(mf.metrics.begin(), mf.metrics.end(), [](const Metric& a, const Metric& b) {
      return std::lexicographical_compare(
          a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
          [](const Label& x, const Label& y) { return x.value < y.value; });
    });
    size_t first = out.samples.size();
    for (const Metric& m : mf.metrics) {
      const SeriesKey* key = nullptr;
      if (!m.labels.empty()) key = &out.collectedKeys.emplace_back(makeSeriesKey(m.labels));
      out.samples.push_back({key, m.value});
    }
    out.collectedHelpTexts.push_back(escapeHelp(mf.help));
    out.families.push_back(
        {mf.name, mf.help, out.collectedHelpTexts.back(), mf.type, first, mf.metrics.size()});
    merged = true;
  }
  if (merged) {
    std::stable_sort(out.families.begin(), out.families.end(),
                     [](const FamilyView& a, const FamilyView& b) { return a.name < b.name; });
    for (size_t i = 1; i < out.families.size(); ++i) {
      if (out.families[i].name == out.families[i - 1].name) {
        std::string name(out.families[i].name);
        out.clear();
        return base::fail("metric family " + base::quote(name) + " was gathered more than once");
      }
    }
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
  static Holder holder;
  return holder.registry;
}

}  // namespace prom
