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

std::string makeTextHeader(std::string_view name, std::string_view help, MetricType type) {
  std::string h = "# HELP ";
  h += name;
  h.push_back(' ');
  for (char c : help) {
    if (c == '\\') {
      h += "\\\\";
    } else if (c == '\n') {
      h += "\\n";
    } else {
      h.push_back(c);
    }
  }
  h += "\n# TYPE ";
  h += name;
  h += type == MetricType::Counter ? " counter\n" : " gauge\n";
  return h;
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

SeriesKey makeSeriesKey(std::string_view name, std::vector<Label> labels) {
  SeriesKey key;
  key.text.assign(name);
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
  key.text.push_back(' ');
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
    s->key = makeSeriesKey(name_, {Label{labelName_, std::string(labelValue)}});
    it = series_.emplace(std::string(labelValue), std::move(s)).first;
  }
  return it->second->counter;
}

void Gathered::clear() {
  families.clear();
  samples.clear();
  collected.clear();
  collectedKeys.clear();
  collectedHeaders.clear();
  pin.reset();
}

struct Registry::Layout {
  struct Entry {
    std::string_view name;
    std::string_view help;
    MetricType type;
    std::string_view header;
    const SeriesKey* key;              // null for a counter vector
    const std::atomic<double>* value;  // null for a counter vector
    const CounterVec* vec;
  };
  std::string texts;            // names, help texts and headers, one after the other
  std::vector<SeriesKey> keys;  // copies of the single-series keys, in name order
  std::vector<Entry> entries;
};

struct Registry::Family {
  Desc desc;
  MetricType type;
  Kind kind;
  std::string header;
  // Kept inline, next to the key, so a scrape touches one allocation per series.
  Gauge gauge;
  Counter counter;
  SeriesKey key;  // of the single series of a gauge or counter
  std::unique_ptr<CounterVec> vec;
};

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
  const Desc* taken = nullptr;
  if (auto it = families_.find(desc.name); it != families_.end()) taken = &it->second->desc;
  if (auto it = collectorDescs_.find(desc.name); it != collectorDescs_.end()) taken = &it->second;
  if (taken == nullptr) return {};
  if (taken->help == desc.help && taken->labelNames == desc.labelNames) {
    return base::fail("duplicate registration of metric " + base::quote(desc.name));
  }
  return base::fail("metric " + base::quote(desc.name) +
                    " is already registered with a different help text or label names");
}

base::Result<Registry::Family*> Registry::add(Desc desc, MetricType type, Kind kind) {
  std::unique_lock lock(mutex_);
  if (auto ok = checkFree(desc); !ok) return base::fail(ok.error());
  auto f = std::make_unique<Family>();
  f->desc = std::move(desc);
  f->type = type;
  f->kind = kind;
  f->header = makeTextHeader(f->desc.name, f->desc.help, type);
  if (kind == Kind::Vec) {
    f->vec = std::make_unique<CounterVec>(f->desc.name, f->desc.labelNames[0]);
  } else {
    f->key = makeSeriesKey(f->desc.name, {});
  }
  Family* raw = f.get();
  families_.emplace(raw->desc.name, std::move(f));
  std::lock_guard layoutLock(layoutMutex_);
  layout_.reset();
  return raw;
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

std::shared_ptr<const Registry::Layout> Registry::layout() const {
  std::lock_guard lock(layoutMutex_);
  if (layout_) return layout_;
  auto l = std::make_shared<Layout>();
  size_t textSize = 0, keys = 0;
  for (const auto& [name, f] : families_) {
    textSize += f->header.size() + f->desc.name.size() + f->desc.help.size();
    if (f->kind != Kind::Vec) ++keys;
  }
  l->texts.reserve(textSize);  // no reallocation: entries point into it
  l->keys.reserve(keys);
  l->entries.reserve(families_.size());
  auto copy = [&](std::string_view text) {
    size_t at = l->texts.size();
    l->texts += text;
    return std::string_view(l->texts).substr(at, text.size());
  };
  for (const auto& [name, f] : families_) {
    Layout::Entry e{copy(f->desc.name),
                    copy(f->desc.help),
                    f->type,
                    copy(f->header),
                    nullptr,
                    nullptr,
                    nullptr};
    switch (f->kind) {
      case Kind::Gauge:
        e.value = &f->gauge.value_;
        break;
      case Kind::Counter:
        e.value = &f->counter.value_;
        break;
      case Kind::Vec:
        e.vec = f->vec.get();
        break;
    }
    if (e.value != nullptr) {
      l->keys.push_back(f->key);
      e.key = &l->keys.back();
    }
    l->entries.push_back(e);
  }
  layout_ = std::move(l);
  return layout_;
}

base::Result<void> Registry::gather(Gathered& out) const {
  out.clear();
  std::shared_lock lock(mutex_);
  for (const auto& c : collectors_) {
    if (auto ok = c->collect(out.collected); !ok) return ok;
  }
  std::shared_ptr<const Layout> l = layout();
  const std::vector<Layout::Entry>& entries = l->entries;
  out.samples.reserve(entries.size());
  out.families.reserve(entries.size());
  // The values live in the families, in no useful order: fetch them ahead of use.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + kAhead < entries.size() && entries[i + kAhead].value != nullptr) {
      __builtin_prefetch(entries[i + kAhead].value);
    }
    const Layout::Entry& e = entries[i];
    size_t first = out.samples.size();
    if (e.value != nullptr) {
      out.samples.push_back({e.key, e.value->load(std::memory_order_relaxed)});
    } else {
      e.vec->forEach([&](const SeriesKey& k, double v) { out.samples.push_back({&k, v}); });
    }
    size_t count = out.samples.size() - first;
    if (count > 0) out.families.push_back({e.name, e.help, e.type, e.header, first, count});
  }
  out.pin = std::move(l);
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
      out.collectedKeys.push_back(makeSeriesKey(mf.name, m.labels));
      out.samples.push_back({&out.collectedKeys.back(), m.value});
    }
    out.collectedHeaders.push_back(makeTextHeader(mf.name, mf.help, mf.type));
    out.families.push_back(
        {mf.name, mf.help, mf.type, out.collectedHeaders.back(), first, mf.metrics.size()});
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
