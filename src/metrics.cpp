#include "src/metrics.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <span>

#include "lib/base/duration.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/opcua/node_id.h"
#include "lib/opcua/status.h"
#include "lib/prom/registry.h"
#include "src/opc_value_handler.h"
#include "src/opcua_bitvector_handler.h"
#include "src/options.h"

namespace gantrel {
namespace {

// "gantrel_gauges_without_sample": the node gauges that show no sample, counted at each scrape
// from the gauges themselves.
class GaugesWithoutSample : public prom::Collector {
 public:
  // Counts these gauges too from now on. They must live as long as the collector.
  void add(std::span<const prom::Gauge> gauges) {
    std::lock_guard lock(mutex_);
    gauges_.push_back(gauges);
  }

  std::vector<prom::Desc> describe() const override {
    return {{std::string(kName), std::string(kHelp), {}}};
  }

  base::Result<void> collect(std::vector<prom::MetricFamily>& out) const override {
    size_t without = 0;
    {
      std::lock_guard lock(mutex_);
      for (std::span<const prom::Gauge> gauges : gauges_) {
        for (const prom::Gauge& g : gauges) without += g.sample() ? 0 : 1;
      }
    }
    out.push_back({std::string(kName),
                   std::string(kHelp),
                   prom::MetricType::Gauge,
                   {{{}, static_cast<double>(without)}}});
    return {};
  }

 private:
  static constexpr std::string_view kName = "gantrel_gauges_without_sample";
  static constexpr std::string_view kHelp =
      "Number of node gauges without a sample: no value received yet, or withdrawn";

  mutable std::mutex mutex_;
  std::vector<std::span<const prom::Gauge>> gauges_;
};

// Owned by the process-wide registry.
GaugesWithoutSample* gaugesWithoutSample = nullptr;

}  // namespace

double uptimeSeconds() { return base::seconds(std::chrono::steady_clock::now() - startTime); }

void createBuiltinMetrics() {
  prom::Registry& registry = prom::defaultRegistry();
  auto uptime =
      registry.addGauge("gantrel_uptime_seconds", "Time in seconds since the gantrel started");
  if (!uptime) base::fatal(uptime.error().text());
  uptimeGauge = *uptime;
  uptimeGauge->set(uptimeSeconds());
  auto messages = registry.addCounter(
      "gantrel_message_count", "Total number of OPCUA channel updates received by the exporter");
  if (!messages) base::fatal(messages.error().text());
  messageCounter = *messages;
  auto info = registry.addGauges({{"gantrel_build_info",
                                   "A metric with a constant '1' value labeled by the version "
                                   "from which gantrel was built.",
                                   {"version"},
                                   {{std::string(version)}}}});
  if (!info) base::fatal(info.error().text());
  info->front()->set(1);
  auto without = std::make_unique<GaugesWithoutSample>();
  GaugesWithoutSample* collector = without.get();
  if (auto added = registry.addCollector(std::move(without)); !added) {
    base::fatal(added.error().text());
  }
  gaugesWithoutSample = collector;
}

EntryHandler createHandler(const NodeConfig& config, prom::Gauge* gauge) {
  if (config.ExtractBit.kind() == yaml::Value::Kind::Int) {
    return OpcuaBitVectorHandler(gauge, config.ExtractBit.asInt(), debug);
  }
  return OpcValueHandler(gauge);
}

HandlerMap::HandlerMap(const std::vector<NodeConfig>& entries, std::vector<EntryHandler> handlers) {
  // The entries grouped by node text, each group in node list order; each group is a node.
  std::vector<uint32_t> byText(entries.size());
  std::iota(byText.begin(), byText.end(), 0);
  std::stable_sort(byText.begin(), byText.end(), [&](uint32_t a, uint32_t b) {
    return entries[a].NodeName < entries[b].NodeName;
  });
  std::vector<uint32_t> groups;  // where each group starts in byText
  for (uint32_t i = 0; i < byText.size(); ++i) {
    if (i == 0 || entries[byText[i]].NodeName != entries[byText[i - 1]].NodeName) {
      groups.push_back(i);
    }
  }
  groups.push_back(static_cast<uint32_t>(byText.size()));
  // The nodes numbered by their first entries.
  std::vector<uint32_t> nodeOrder(groups.size() - 1);
  std::iota(nodeOrder.begin(), nodeOrder.end(), 0);
  std::sort(nodeOrder.begin(), nodeOrder.end(),
            [&](uint32_t a, uint32_t b) { return byText[groups[a]] < byText[groups[b]]; });

  size_t plain = 0, texts = 0;
  for (const EntryHandler& h : handlers) plain += std::holds_alternative<OpcValueHandler>(h);
  for (uint32_t group : nodeOrder) texts += entries[byText[groups[group]]].NodeName.size() + 1;
  for (const NodeConfig& e : entries) texts += e.MetricName.size() + 1;
  texts_.reserve(texts);
  auto store = [this](const std::string& text) {
    const char* at = texts_.data() + texts_.size();
    texts_.insert(texts_.end(), text.c_str(), text.c_str() + text.size() + 1);
    return at;
  };
  values_.reserve(plain);
  bits_.reserve(entries.size() - plain);
  records_.reserve(entries.size());
  nodes_.reserve(nodeOrder.size());
  byText_.resize(nodeOrder.size());
  for (uint32_t group : nodeOrder) {
    byText_[group] = static_cast<uint32_t>(nodes_.size());
    const std::string& text = entries[byText[groups[group]]].NodeName;
    nodes_.push_back({{store(text), text.size()}, static_cast<uint32_t>(records_.size())});
    for (uint32_t i = groups[group]; i < groups[group + 1]; ++i) {
      uint32_t r = byText[i];
      MsgHandler* handler;
      if (auto* v = std::get_if<OpcValueHandler>(&handlers[r])) {
        handler = &values_.emplace_back(*v);
      } else {
        handler = &bits_.emplace_back(std::get<OpcuaBitVectorHandler>(handlers[r]));
      }
      records_.push_back({store(entries[r].MetricName), handler});
    }
  }
}

std::optional<size_t> HandlerMap::index(std::string_view key) const {
  auto it = std::lower_bound(byText_.begin(), byText_.end(), key,
                             [this](uint32_t n, std::string_view k) { return nodes_[n].text < k; });
  if (it == byText_.end() || nodes_[*it].text != key) return std::nullopt;
  return *it;
}

std::span<const handlerMapRecord> HandlerMap::find(std::string_view key) const {
  std::optional<size_t> i = index(key);
  return i ? records(*i) : std::span<const handlerMapRecord>();
}

namespace {

// Values are dispatched by the canonical text of their node id, so an entry whose text is
// written otherwise never receives one. (A text that does not parse has ended start-up.)
void warnIfNotCanonical(const NodeConfig& config) {
  auto id = opcua::parseNodeId(config.NodeName);
  if (!id) return;
  std::string canonical = opcua::nodeIdText(*id);
  if (canonical == config.NodeName) return;
  if (id->type == opcua::IdType::Opaque) {
    // The canonical "o=" form reads back as a string node id: no text reaches an opaque node.
    base::logf(
        "Node %s of metric %s will never update: an opaque node id has no text that names it "
        "canonically (its values arrive as %s)",
        config.NodeName.c_str(), config.MetricName.c_str(), canonical.c_str());
    return;
  }
  base::logf("Node %s of metric %s is not in canonical form and will never update: write it as %s",
             config.NodeName.c_str(), config.MetricName.c_str(), canonical.c_str());
}

// A metric of the node list: its name (with -prom-prefix) and the entries that are its samples,
// in node list order.
struct NodeFamily {
  std::string name;
  std::vector<uint32_t> entries;
};

// What ends start-up at an entry: the fatal line.
struct Fault {
  size_t entry;
  std::string line;
};

// "entry 3 (line 7, node ns=2;s=Boiler2.Temp)": entries are numbered from 1 in node list order.
// The line is left out for an entry that was not read from a document, the node for an entry
// without one.
std::string entryText(const std::vector<NodeConfig>& nodes, size_t i) {
  const NodeConfig& c = nodes[i];
  std::string where;
  if (c.Line > 0) where = base::format("line %d", c.Line);
  if (!c.NodeName.empty()) where += (where.empty() ? "node " : ", node ") + c.NodeName;
  std::string out = base::format("entry %zu", i + 1);
  return where.empty() ? out : out + " (" + where + ")";
}

// "{boiler, line}", or with values "{boiler=\"1\", line=\"2\"}".
std::string labelsText(const std::map<std::string, std::string>& labels, bool values) {
  std::string out = "{";
  for (const auto& [name, value] : labels) {
    if (out.size() > 1) out += ", ";
    out += name;
    if (values) out += "=" + base::quote(value);
  }
  return out + "}";
}

// The first fault of entry i on its own, in the order of its keys. name: its metric name with
// -prom-prefix.
std::optional<Fault> entryFault(const std::vector<NodeConfig>& nodes, size_t i,
                                const std::string& name) {
  const NodeConfig& c = nodes[i];
  if (c.NodeName.empty()) return Fault{i, "Node list " + entryText(nodes, i) + " has no nodeName"};
  if (auto id = opcua::parseNodeId(c.NodeName); !id) {
    return Fault{
        i, "Node list " + entryText(nodes, i) + " has an invalid nodeName: " + id.error().text()};
  }
  if (c.MetricName.empty()) {
    return Fault{i, "Node list " + entryText(nodes, i) + " has no metricName"};
  }
  auto refused = [&](const char* key, const std::string& why) {
    return Fault{i, "Failed to register metric " + name + ": " + key + " of " +
                        entryText(nodes, i) + ": " + why};
  };
  if (!prom::validMetricName(name)) {
    return refused("metricName", base::quote(name) + " is not a valid metric name");
  }
  for (const auto& [label, value] : c.Labels) {
    if (!prom::validLabelName(label)) {
      return refused("labels", base::quote(label) + " is not a valid label name");
    }
  }
  yaml::Value::Kind kind = c.ExtractBit.kind();
  if (kind == yaml::Value::Kind::Null || kind == yaml::Value::Kind::Int) return std::nullopt;
  return Fault{i, base::format("Invalid extractBit %s in %s of metric %s: the bit number must be "
                               "an integer",
                               c.ExtractBit.toString().c_str(), entryText(nodes, i).c_str(),
                               c.MetricName.c_str())};
}

// The first entry, in node list order, that cannot be a sample of the family.
std::optional<Fault> familyFault(const std::vector<NodeConfig>& nodes, const NodeFamily& family) {
  if (family.entries.size() == 1) return std::nullopt;
  const uint32_t first = family.entries.front();
  const std::map<std::string, std::string>& labels = nodes[first].Labels;
  std::optional<uint32_t> helpGiven;  // the first entry that gives a help text
  auto byLabels = [&nodes](uint32_t a, uint32_t b) { return nodes[a].Labels < nodes[b].Labels; };
  std::set<uint32_t, decltype(byLabels)> seen(byLabels);  // the entries before, by their labels
  for (uint32_t e : family.entries) {
    const NodeConfig& c = nodes[e];
    auto fault = [&](const std::string& what, uint32_t other, const std::string& rest) {
      return Fault{e, "Failed to register metric " + family.name + ": " + entryText(nodes, e) +
                          " " + what + " " + entryText(nodes, other) + rest};
    };
    if (e != first && labels.empty() && c.Labels.empty()) {
      return fault("has the metricName of", first,
                   ", and entries that share a metricName must all have labels");
    }
    if (e != first && labels.empty()) {
      return fault("has labels, and", first, " of the same name has none");
    }
    if (e != first && c.Labels.empty()) {
      return fault("has no labels, and", first, " of the same name has");
    }
    if (!std::equal(labels.begin(), labels.end(), c.Labels.begin(), c.Labels.end(),
                    [](const auto& a, const auto& b) { return a.first == b.first; })) {
      return fault("has the labels " + labelsText(c.Labels, false) + ", and", first,
                   " of the same name " + labelsText(labels, false));
    }
    if (auto [same, added] = seen.insert(e); !added) {
      return fault("has the same labels as", *same, ": " + labelsText(c.Labels, true));
    }
    if (c.Help && !helpGiven) {
      helpGiven = e;
    } else if (c.Help && *c.Help != *nodes[*helpGiven].Help) {
      return fault("gives the help text " + base::quote(*c.Help) + ", and", *helpGiven,
                   " of the same name " + base::quote(*nodes[*helpGiven].Help));
    }
  }
  return std::nullopt;
}

// The metric families of the node list, in the order of their first entries. Ends the process at
// the first fault in node list order: a fault of an entry on its own, a name that another metric
// has, or an entry that cannot be a sample of the family of its name.
std::vector<NodeFamily> nodeFamilies(const std::vector<NodeConfig>& nodes) {
  std::vector<std::string> names;
  names.reserve(nodes.size());
  for (const NodeConfig& c : nodes) {
    names.push_back(promPrefix.empty() ? c.MetricName : promPrefix + "_" + c.MetricName);
  }
  std::vector<uint32_t> byName(nodes.size());
  std::iota(byName.begin(), byName.end(), 0);
  std::stable_sort(byName.begin(), byName.end(),
                   [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });

  std::optional<Fault> fault;
  auto found = [&fault](std::optional<Fault> f) {
    if (f && (!fault || f->entry < fault->entry)) fault = std::move(f);
  };
  for (size_t i = 0; i < nodes.size(); ++i) found(entryFault(nodes, i, names[i]));
  const prom::Registry& registry = prom::defaultRegistry();
  std::vector<NodeFamily> families;
  for (size_t i = 0; i < byName.size(); ++i) {
    uint32_t e = byName[i];
    if (!families.empty() && names[e] == families.back().name) {
      families.back().entries.push_back(e);
      continue;
    }
    if (!families.empty()) found(familyFault(nodes, families.back()));
    if (registry.registered(names[e])) {
      found(Fault{e, "Failed to register metric " + names[e] + ": metricName of " +
                         entryText(nodes, e) + ": metric " + base::quote(names[e]) +
                         " is already registered"});
    }
    families.push_back({std::move(names[e]), {e}});
  }
  if (!families.empty()) found(familyFault(nodes, families.back()));
  if (fault) base::fatal(fault->line);
  std::sort(families.begin(), families.end(), [](const NodeFamily& a, const NodeFamily& b) {
    return a.entries.front() < b.entries.front();
  });
  return families;
}

// What the registry takes for a family: one sample per entry, the label values in the order of
// the label names.
prom::GaugeFamily gaugeFamily(const std::vector<NodeConfig>& nodes, NodeFamily& family) {
  prom::GaugeFamily out{std::move(family.name), "From OPC UA", {}, {}};
  for (const auto& [name, value] : nodes[family.entries.front()].Labels) {
    out.labelNames.push_back(name);
  }
  out.samples.reserve(family.entries.size());
  for (uint32_t e : family.entries) {
    if (nodes[e].Help) out.help = *nodes[e].Help;
    std::vector<std::string>& values = out.samples.emplace_back();
    for (const auto& [name, value] : nodes[e].Labels) values.push_back(value);
  }
  return out;
}

}  // namespace

HandlerMap createMetrics(std::vector<NodeConfig> nodes) {
  std::vector<NodeFamily> families = nodeFamilies(nodes);
  std::vector<prom::GaugeFamily> gaugeFamilies;
  gaugeFamilies.reserve(families.size());
  for (NodeFamily& f : families) gaugeFamilies.push_back(gaugeFamily(nodes, f));
  auto gauges = prom::defaultRegistry().addGauges(std::move(gaugeFamilies));
  if (!gauges) {
    base::fatalf("Failed to register the node gauges: %s", gauges.error().text().c_str());
  }
  if (!gauges->empty()) {
    // One array holds them all, from the lowest on.
    gaugesWithoutSample->add({*std::min_element(gauges->begin(), gauges->end()), gauges->size()});
  }
  std::vector<prom::Gauge*> gaugeOf(nodes.size());
  size_t next = 0;
  for (const NodeFamily& f : families) {
    for (uint32_t e : f.entries) gaugeOf[e] = (*gauges)[next++];
  }

  std::vector<EntryHandler> handlers;
  handlers.reserve(nodes.size());
  base::LogBatch created;  // a line per entry, written in large blocks
  for (size_t i = 0; i < nodes.size(); ++i) {
    // No sample until the node's first value: a 0 would read as a measurement.
    gaugeOf[i]->clear();
    handlers.push_back(createHandler(nodes[i], gaugeOf[i]));
    created.logf("Created prom metric %s for OPC UA node %s", nodes[i].MetricName.c_str(),
                 nodes[i].NodeName.c_str());
    warnIfNotCanonical(nodes[i]);
  }
  return HandlerMap(nodes, std::move(handlers));
}

void handleMessage(std::string_view key, const opcua::Variant& value, const HandlerMap& map) {
  if (auto node = map.index(key)) handleRecords(map, *node, value);
}

void withdrawRecords(const HandlerMap& map, size_t node, uint32_t status) {
  if (debug) {
    std::string_view key = map.node(node);
    base::logf("Withdrew the gauges of node %.*s: status %s", static_cast<int>(key.size()),
               key.data(), opcua::statusText(status).c_str());
  }
  for (const handlerMapRecord& record : map.records(node)) record.handler->Withdraw();
}

void handleRecords(const HandlerMap& map, size_t node, const opcua::Variant& value) {
  for (const handlerMapRecord& record : map.records(node)) {
    if (debug) {
      std::string_view key = map.node(node);
      base::logf("Handling %.*s --> %s", static_cast<int>(key.size()), key.data(),
                 record.metricName);
    }
    auto r = record.handler->Handle(value);
    if (!r) {
      base::logf("Error handling opcua value: %s (%s)\n", r.error().text().c_str(),
                 record.metricName);
    }
  }
}

}  // namespace gantrel
