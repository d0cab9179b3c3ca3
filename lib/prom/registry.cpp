#include "lib/prom/registry.h"

#include <algorithm>
#include <mutex>
#include <new>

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

uint32_t Registry::find(std::string_view name) const {
  if (index_.empty()) return kNone;
  size_t mask = index_.size() - 1;
  for (size_t i = std::hash<std::string_view>{}(name)&mask; index_[i] != 0; i = (i + 1) & mask) {
    if (family(index_[i] - 1).nameView() == name) return index_[i] - 1;
  }
  return kNone;
}

void Registry::index(uint32_t number) {
  size_t mask = index_.size() - 1;
  size_t i = std::hash<std::string_view>{}(family(number).nameView()) & mask;
  while (index_[i] != 0) i = (i + 1) & mask;
  index_[i] = number + 1;
}

const char* Registry::storeName(std::string_view name) {
  constexpr size_t kBlock = 64 << 10;
  char* p;
  if (name.size() > kBlock / 4) {  // a block of its own, so that little of a block is left unused
    p = names_.emplace_back(std::make_unique_for_overwrite<char[]>(name.size())).get();
  } else {
    if (name.size() > namesFree_) {
      namesNext_ = names_.emplace_back(std::make_unique_for_overwrite<char[]>(kBlock)).get();
      namesFree_ = kBlock;
    }
    p = namesNext_;
    namesNext_ += name.size();
    namesFree_ -= name.size();
  }
  std::copy(name.begin(), name.end(), p);
  return p;
}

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
  if (uint32_t n = find(desc.name); n != kNone) {
    const Family& f = family(n);
    help = helps_[f.help].text;
    if (f.familyKind() == Kind::Vec) labelNames.push_back(f.value.vec->labelName());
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

base::Result<Registry::Family*> Registry::add(Desc desc, Kind kind) {
  std::unique_lock lock(mutex_);
  if (auto ok = checkFree(desc); !ok) return base::fail(ok.error());
  auto help = helpNumbers_.find(desc.help);
  if (help == helpNumbers_.end()) {
    std::string escaped = escapeHelp(desc.help);
    const Help& h = helps_.emplace_back(Help{std::move(desc.help), std::move(escaped)});
    help = helpNumbers_.emplace(h.text, static_cast<uint32_t>(helps_.size() - 1)).first;
  }
  if ((size_ + 1) * 4 > index_.size() * 3) {
    index_.assign(std::max<size_t>(16, index_.size() * 2), 0);
    for (uint32_t n = 0; n < size_; ++n) index(n);
  }
  if (size_ % kChunk == 0) chunks_.push_back(std::make_unique<Family[]>(kChunk));
  Family& f = family(size_);
  f.name = storeName(desc.name);
  f.nameSize = static_cast<uint32_t>(desc.name.size());
  f.help = help->second;
  f.kind = static_cast<uint32_t>(kind);
  if (kind == Kind::Counter) new (&f.value.counter) Counter();
  if (kind == Kind::Vec) f.value.vec = &vecs_.emplace_back(std::move(desc.labelNames[0]));
  index(size_++);
  std::lock_guard orderLock(orderMutex_);
  order_.reset();
  return &f;
}

base::Result<Gauge*> Registry::addGauge(std::string name, std::string help) {
  auto f = add(Desc{std::move(name), std::move(help), {}}, Kind::Gauge);
  if (!f) return base::fail(f.error());
  return &(*f)->value.gauge;
}

base::Result<Counter*> Registry::addCounter(std::string name, std::string help) {
  auto f = add(Desc{std::move(name), std::move(help), {}}, Kind::Counter);
  if (!f) return base::fail(f.error());
  return &(*f)->value.counter;
}

base::Result<CounterVec*> Registry::addCounterVec(std::string name, std::string help,
                                                  std::string labelName) {
  auto f = add(Desc{std::move(name), std::move(help), {std::move(labelName)}}, Kind::Vec);
  if (!f) return base::fail(f.error());
  return (*f)->value.vec;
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
  auto o = std::make_shared<Order>(size_);
  for (uint32_t n = 0; n < o->size(); ++n) (*o)[n] = n;
  std::sort(o->begin(), o->end(),
            [this](uint32_t a, uint32_t b) { return family(a).nameView() < family(b).nameView(); });
  order_ = std::move(o);
  return order_;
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

  std::shared_ptr<const Order> o = order();
  // Room for every sample at once: growing the vector would copy it and hold both copies.
  size_t samples = o->size() - vecs_.size();
  for (const CounterVec& v : vecs_) samples += v.size();
  for (const MetricFamily* mf : collected) samples += mf->metrics.size();
  out.samples.reserve(samples);
  out.families.reserve(o->size() + collected.size());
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
  // The registry's families lie in registration order, not name order: fetch them ahead of use.
  constexpr size_t kAhead = 8;
  uint32_t helpNumber = kNone;
  const Help* help = nullptr;
  auto addFamilies = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (i + kAhead < end) __builtin_prefetch(&family((*o)[i + kAhead]));
      const Family& f = family((*o)[i]);
      auto first = static_cast<uint32_t>(out.samples.size());
      switch (f.familyKind()) {
        case Kind::Gauge:
          out.samples.push_back({nullptr, f.value.gauge.value()});
          break;
        case Kind::Counter:
          out.samples.push_back({nullptr, f.value.counter.value()});
          break;
        case Kind::Vec:
          f.value.vec->forEach([&](const SeriesKey& k, double v) {
            out.samples.push_back({&k, v});
          });
          break;
      }
      auto count = static_cast<uint32_t>(out.samples.size() - first);
      if (count > 0) {
        if (f.help != helpNumber) {  // most families share their help text with the one before
          helpNumber = f.help;
          help = &helps_[helpNumber];
        }
        out.families.push_back(
            {f.nameView(), help->text, help->escaped,
             f.familyKind() == Kind::Gauge ? MetricType::Gauge : MetricType::Counter, first,
             count});
      }
    }
  };
  // Merge: each collected family goes where its name falls among the registry's. A name gathered
  // twice then lies next to a collected family.
  std::vector<size_t> placed;
  size_t next = 0;
  for (const MetricFamily* mf : collected) {
    size_t at = std::lower_bound(o->begin() + next, o->end(), mf->name,
                                 [this](uint32_t n, const std::string& name) {
                                   return family(n).nameView() < name;
                                 }) -
                o->begin();
    addFamilies(next, at);
    next = at;
    placed.push_back(out.families.size());
    addCollected(*mf);
  }
  addFamilies(next, o->size());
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
