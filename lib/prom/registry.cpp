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
  if (auto f = families_.find(desc.name); f != families_.end()) {
    help = f->second.help->first;
    if (auto* vec = std::get_if<std::unique_ptr<CounterVec>>(&f->second.value)) {
      labelNames.push_back((*vec)->labelName());
    }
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

template <class T, class... Args>
base::Result<T*> Registry::add(Desc desc, Args&&... args) {
  std::unique_lock lock(mutex_);
  if (auto ok = checkFree(desc); !ok) return base::fail(ok.error());
  auto help = helps_.find(desc.help);
  if (help == helps_.end()) {
    std::string escaped = escapeHelp(desc.help);
    help = helps_.emplace(std::move(desc.help), std::move(escaped)).first;
  }
  Family& f = families_
                  .try_emplace(std::move(desc.name), *help, std::in_place_type<T>,
                               std::forward<Args>(args)...)
                  .first->second;
  T& value = std::get<T>(f.value);
  if constexpr (std::is_same_v<T, std::unique_ptr<CounterVec>>) vecs_.push_back(value.get());
  return &value;
}

base::Result<Gauge*> Registry::addGauge(std::string name, std::string help) {
  return add<Gauge>(Desc{std::move(name), std::move(help), {}});
}

base::Result<Counter*> Registry::addCounter(std::string name, std::string help) {
  return add<Counter>(Desc{std::move(name), std::move(help), {}});
}

base::Result<CounterVec*> Registry::addCounterVec(std::string name, std::string help,
                                                  std::string labelName) {
  auto vec = std::make_unique<CounterVec>(labelName);
  auto f = add<std::unique_ptr<CounterVec>>(
      Desc{std::move(name), std::move(help), {std::move(labelName)}}, std::move(vec));
  if (!f) return base::fail(f.error());
  return (*f)->get();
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

base::Result<void> Registry::gather(Gathered& out) const {
  out.clear();
  std::shared_lock lock(mutex_);
  for (const auto& c : collectors_) {
    if (auto ok = c->collect(out.collected); !ok) return ok;
  }
  // The collected families, few, in byte order of their names, each with its samples in order.
  std::vector<MetricFamily*> collected;
  for (MetricFamily& mf : out.collected) {
    if (mf.metrics.empty()) continue;
    std::stable_sort(mf.metrics.begin(), mf.metrics.end(), [](const Metric& a, const Metric& b) {
      return std::lexicographical_compare(
          a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
          [](const Label& x, const Label& y) { return x.value < y.value; });
    });
    collected.push_back(&mf);
  }
  std::stable_sort(collected.begin(), collected.end(),
                   [](const MetricFamily* a, const MetricFamily* b) { return a->name < b->name; });

  // Room for every sample at once: growing the vector would copy it and hold both copies.
  size_t samples = families_.size() - vecs_.size();
  for (const CounterVec* v : vecs_) samples += v->size();
  for (const MetricFamily* mf : collected) samples += mf->metrics.size();
  out.samples.reserve(samples);
  out.families.reserve(families_.size() + collected.size());
  auto addCollected = [&out](const MetricFamily& mf) {
    auto first = static_cast<uint32_t>(out.samples.size());
    for (const Metric& m : mf.metrics) {
      const SeriesKey* key = nullptr;
      if (!m.labels.empty()) key = &out.collectedKeys.emplace_back(makeSeriesKey(m.labels));
      out.samples.push_back({key, m.value});
    }
    out.collectedHelpTexts.push_back(escapeHelp(mf.help));
    out.families.push_back({mf.name, mf.help, out.collectedHelpTexts.back(), mf.type, first,
                            static_cast<uint32_t>(mf.metrics.size())});
  };
  using Iterator = decltype(families_)::const_iterator;
  auto addFamilies = [&out](Iterator begin, Iterator end) {
    for (auto it = begin; it != end; ++it) {
      const Family& f = it->second;
      auto first = static_cast<uint32_t>(out.samples.size());
      MetricType type = MetricType::Counter;
      if (const auto* gauge = std::get_if<Gauge>(&f.value)) {
        type = MetricType::Gauge;
        if (auto v = gauge->sample()) out.samples.push_back({nullptr, *v});
      } else if (const auto* counter = std::get_if<Counter>(&f.value)) {
        out.samples.push_back({nullptr, counter->value()});
      } else {
        std::get<std::unique_ptr<CounterVec>>(f.value)->forEach([&](const SeriesKey& k, double v) {
          out.samples.push_back({&k, v});
        });
      }
      auto count = static_cast<uint32_t>(out.samples.size() - first);
      if (count > 0) {
        out.families.push_back({it->first, f.help->first, f.help->second, type, first, count});
      }
    }
  };
  // Merge: each collected family goes where its name falls among the registry's. A name gathered
  // twice then lies next to a collected family.
  std::vector<size_t> placed;
  Iterator next = families_.begin();
  for (const MetricFamily* mf : collected) {
    Iterator at = families_.lower_bound(mf->name);
    addFamilies(next, at);
    next = at;
    placed.push_back(out.families.size());
    addCollected(*mf);
  }
  addFamilies(next, families_.end());
  for (size_t i : placed) {
    std::string_view name = out.families[i].name;
    if ((i > 0 && out.families[i - 1].name == name) ||
        (i + 1 < out.families.size() && out.families[i + 1].name == name)) {
      std::string copy(name);
      out.clear();
      return base::fail("metric family " + base::quote(copy) + " was gathered more than once");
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
