#include "src/metrics.h"

#include "lib/base/duration.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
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
  // Number the nodes by their first entries, keeping each node's text; meanwhile starts_ counts
  // each node's records.
  std::vector<uint32_t> nodeOf(entries.size());
  size_t capacity = 1;
  while (capacity < 2 * entries.size()) capacity *= 2;
  slots_.assign(capacity, 0);
  nodeTexts_.push_back(0);
  for (size_t r = 0; r < entries.size(); ++r) {
    const std::string& text = entries[r].NodeName;
    size_t s = slot(text);
    if (slots_[s] == 0) {
      texts_.insert(texts_.end(), text.begin(), text.end());
      texts_.push_back('\0');
      nodeTexts_.push_back(static_cast<uint32_t>(texts_.size()));
      starts_.push_back(0);
      slots_[s] = static_cast<uint32_t>(starts_.size());
    }
    nodeOf[r] = slots_[s] - 1;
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
  texts_.shrink_to_fit();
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

size_t HandlerMap::slot(std::string_view key) const {
  size_t mask = slots_.size() - 1;
  size_t hash = base::TextHash{}(key);
  for (size_t s = hash & mask;; s = (s + 1) & mask) {
    if (slots_[s] == 0 || node(slots_[s] - 1) == key) return s;
  }
}

std::optional<size_t> HandlerMap::index(std::string_view key) const {
  if (slots_.empty()) return std::nullopt;
  size_t s = slot(key);
  if (slots_[s] == 0) return std::nullopt;
  return slots_[s] - 1;
}

std::span<const handlerMapRecord> HandlerMap::find(std::string_view key) const {
  std::optional<size_t> i = index(key);
  return i ? records(*i) : std::span<const handlerMapRecord>();
}

HandlerMap createMetrics(std::vector<NodeConfig> nodes) {
  std::vector<EntryHandler> handlers;
  handlers.reserve(nodes.size());
  for (const NodeConfig& config : nodes) {
    handlers.push_back(createHandler(config));
    base::logf("Created prom metric %s for OPC UA node %s", config.MetricName.c_str(),
               config.NodeName.c_str());
  }
  return HandlerMap(nodes, std::move(handlers));
}

void handleMessage(std::string_view key, const opcua::Variant& value, const HandlerMap& map) {
  if (auto node = map.index(key)) handleRecords(map, *node, value);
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
