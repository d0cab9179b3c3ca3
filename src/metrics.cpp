#include "src/metrics.h"

#include <malloc.h>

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

std::shared_ptr<MsgHandler> createHandler(const NodeConfig& config) {
  std::string name = promPrefix.empty() ? config.MetricName : promPrefix + "_" + config.MetricName;
  auto gauge = prom::defaultRegistry().addGauge(name, "From OPC UA");
  if (!gauge) {
    base::fatalf("Failed to register metric %s: %s", name.c_str(), gauge.error().text().c_str());
  }
  switch (config.ExtractBit.kind()) {
    case yaml::Value::Kind::Null:
      return std::make_shared<OpcValueHandler>(*gauge);
    case yaml::Value::Kind::Int:
      return std::make_shared<OpcuaBitVectorHandler>(*gauge, config.ExtractBit.asInt(), debug);
    default:
      base::fatalf(
          "Invalid extractBit %s for OPC UA node %s (metric %s): the bit number must be "
          "an integer",
          config.ExtractBit.toString().c_str(), config.NodeName.c_str(), config.MetricName.c_str());
  }
}

HandlerMap::HandlerMap(std::vector<handlerMapRecord> records) : records_(std::move(records)) {
  // Number the nodes by their first entries; meanwhile starts_ holds each node's first record,
  // where slot() reads its text.
  std::vector<uint32_t> nodeOf(records_.size());
  std::vector<uint32_t> counts;
  size_t capacity = 1;
  while (capacity < 2 * records_.size()) capacity *= 2;
  slots_.assign(capacity, 0);
  for (size_t r = 0; r < records_.size(); ++r) {
    size_t s = slot(records_[r].config.NodeName);
    if (slots_[s] == 0) {
      starts_.push_back(static_cast<uint32_t>(r));
      counts.push_back(0);
      slots_[s] = static_cast<uint32_t>(counts.size());
    }
    nodeOf[r] = slots_[s] - 1;
    ++counts[nodeOf[r]];
  }
  // Group the records by node, in node list order within each node.
  std::vector<uint32_t> next(counts.size());
  uint32_t at = 0;
  for (size_t n = 0; n < counts.size(); ++n) {
    next[n] = at;
    at += counts[n];
  }
  starts_ = next;
  starts_.push_back(at);
  std::vector<handlerMapRecord> grouped(records_.size());
  for (size_t r = 0; r < records_.size(); ++r) grouped[next[nodeOf[r]]++] = std::move(records_[r]);
  records_ = std::move(grouped);
}

size_t HandlerMap::slot(std::string_view key) const {
  size_t mask = slots_.size() - 1;
  size_t hash = base::TextHash{}(key);
  for (size_t s = hash & mask;; s = (s + 1) & mask) {
    if (slots_[s] == 0 || node(slots_[s] - 1) == key) return s;
  }
}

std::span<const handlerMapRecord> HandlerMap::find(std::string_view key) const {
  if (slots_.empty()) return {};
  size_t s = slot(key);
  return slots_[s] == 0 ? std::span<const handlerMapRecord>() : records(slots_[s] - 1);
}

HandlerMap createMetrics(std::vector<NodeConfig> nodes) {
  std::vector<handlerMapRecord> records;
  records.reserve(nodes.size());
  for (NodeConfig& config : nodes) {
    auto handler = createHandler(config);
    base::logf("Created prom metric %s for OPC UA node %s", config.MetricName.c_str(),
               config.NodeName.c_str());
    records.push_back(handlerMapRecord{std::move(config), std::move(handler)});
  }
  std::vector<NodeConfig>().swap(nodes);
  HandlerMap map(std::move(records));
  releaseFreedMemory();
  return map;
}

void releaseFreedMemory() { malloc_trim(0); }

void handleMessage(std::string_view key, const opcua::Variant& value, const HandlerMap& map) {
  if (auto records = map.find(key); !records.empty()) handleRecords(key, records, value);
}

void handleRecords(std::string_view key, std::span<const handlerMapRecord> records,
                   const opcua::Variant& value) {
  for (const handlerMapRecord& record : records) {
    if (debug) {
      base::logf("Handling %.*s --> %s", static_cast<int>(key.size()), key.data(),
                 record.config.MetricName.c_str());
    }
    auto r = record.handler->Handle(value);
    if (!r) {
      base::logf("Error handling opcua value: %s (%s)\n", r.error().text().c_str(),
                 record.config.MetricName.c_str());
    }
  }
}

}  // namespace gantrel
