#include "src/metrics.h"

#include <malloc.h>

#include "lib/base/duration.h"
#include "lib/base/log.h"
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

HandlerMap createMetrics(std::vector<NodeConfig> nodes) {
  HandlerMap map;
  map.reserve(nodes.size());
  for (NodeConfig& config : nodes) {
    auto handler = createHandler(config);
    base::logf("Created prom metric %s for OPC UA node %s", config.MetricName.c_str(),
               config.NodeName.c_str());
    std::vector<handlerMapRecord>& records = map[config.NodeName];
    records.push_back(handlerMapRecord{std::move(config), std::move(handler)});
  }
  std::vector<NodeConfig>().swap(nodes);
  releaseFreedMemory();
  return map;
}

void releaseFreedMemory() { malloc_trim(0); }

void handleMessage(std::string_view key, const opcua::Variant& value, const HandlerMap& map) {
  auto it = map.find(key);
  if (it != map.end()) handleRecords(key, it->second, value);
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
