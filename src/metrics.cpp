#include "src/metrics.h"

#include "lib/base/duration.h"
#include "lib/base/log.h"
#include "lib/opcua/node_id.h"
#include "lib/opcua/status.h"
#include "lib/prom/registry.h"
#include "src/opc_value_handler.h"
#include "src/opcua_bitvector_handler.h"
#include "src/options.h"

namespace gantrel {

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
}

EntryHandler createHandler(const NodeConfig& config) {
  std::string name = promPrefix.empty() ? config.MetricName : promPrefix + "_" + config.MetricName;
  auto gauge = prom::defaultRegistry().addGauge(name, "From OPC UA");
  if (!gauge) {
    base::fatalf("Failed to register metric %s: %s", name.c_str(), gauge.error().text().c_str());
  }
  // No sample until the node's first value: a 0 would read as a measurement.
  (*gauge)->clear();
  switch (config.ExtractBit.kind()) {
    case yaml::Value::Kind::Null:
      return OpcValueHandler(*gauge);
    case yaml::Value::Kind::Int:
      return OpcuaBitVectorHandler(*gauge, config.ExtractBit.asInt(), debug);
    default:
      base::fatalf(
          "Invalid extractBit %s for OPC UA node %s (metric %s): the bit number must be "
          "an integer",
          config.ExtractBit.toString().c_str(), config.NodeName.c_str(), config.MetricName.c_str());
  }
}

HandlerMap::HandlerMap(const std::vector<NodeConfig>& entries, std::vector<EntryHandler> handlers) {
  // Room for every text at once: index_ refers into texts_, which must not move.
  size_t size = 0;
  for (const NodeConfig& e : entries) size += e.NodeName.size() + e.MetricName.size() + 2;
  texts_.reserve(size);
  // Number the nodes by their first entries, keeping each node's text; meanwhile starts_ counts
  // each node's records.
  std::vector<uint32_t> nodeOf(entries.size());
  nodeTexts_.push_back(0);
  for (size_t r = 0; r < entries.size(); ++r) {
    const std::string& text = entries[r].NodeName;
    auto node = index_.find(text);
    if (node == index_.end()) {
      const char* at = texts_.data() + texts_.size();
      texts_.insert(texts_.end(), text.begin(), text.end());
      texts_.push_back('\0');
      nodeTexts_.push_back(static_cast<uint32_t>(texts_.size()));
      node =
          index_.emplace(std::string_view(at, text.size()), static_cast<uint32_t>(starts_.size()))
              .first;
      starts_.push_back(0);
    }
    nodeOf[r] = node->second;
    ++starts_[nodeOf[r]];
  }
  // The metric names after the node texts: the block is complete before a record points in.
  std::vector<uint32_t> names(entries.size());
  size_t plain = 0;
  for (size_t r = 0; r < entries.size(); ++r) {
    names[r] = static_cast<uint32_t>(texts_.size());
    texts_.insert(texts_.end(), entries[r].MetricName.begin(), entries[r].MetricName.end());
    texts_.push_back('\0');
    plain += std::holds_alternative<OpcValueHandler>(handlers[r]);
  }
  nodeTexts_.shrink_to_fit();
  values_.reserve(plain);
  bits_.reserve(entries.size() - plain);
  // Group the records by node, in node list order within each node.
  std::vector<uint32_t> next(starts_.size());
  uint32_t at = 0;
  for (size_t n = 0; n < starts_.size(); ++n) {
    next[n] = at;
    at += starts_[n];
  }
  starts_ = next;
  starts_.push_back(at);
  records_.resize(entries.size());
  for (size_t r = 0; r < entries.size(); ++r) {
    MsgHandler* handler;
    if (auto* v = std::get_if<OpcValueHandler>(&handlers[r])) {
      handler = &values_.emplace_back(*v);
    } else {
      handler = &bits_.emplace_back(std::get<OpcuaBitVectorHandler>(handlers[r]));
    }
    records_[next[nodeOf[r]]++] = handlerMapRecord{texts_.data() + names[r], handler};
  }
}

std::optional<size_t> HandlerMap::index(std::string_view key) const {
  auto node = index_.find(key);
  if (node == index_.end()) return std::nullopt;
  return node->second;
}

std::span<const handlerMapRecord> HandlerMap::find(std::string_view key) const {
  std::optional<size_t> i = index(key);
  return i ? records(*i) : std::span<const handlerMapRecord>();
}

namespace {

// Values are dispatched by the canonical text of their node id, so an entry whose text is
// written otherwise never receives one. A text that does not parse ends start-up when
// subscribing.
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

}  // namespace

HandlerMap createMetrics(std::vector<NodeConfig> nodes) {
  std::vector<EntryHandler> handlers;
  handlers.reserve(nodes.size());
  for (const NodeConfig& config : nodes) {
    handlers.push_back(createHandler(config));
    base::logf("Created prom metric %s for OPC UA node %s", config.MetricName.c_str(),
               config.NodeName.c_str());
    warnIfNotCanonical(config);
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
