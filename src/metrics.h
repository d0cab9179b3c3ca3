// Every metric gantrel defines: the two built-in metrics, one gauge and one value handler per
// node list entry, and the dispatch of data-change messages to the handlers of their node.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lib/opcua/types.h"
#include "lib/prom/metrics.h"
#include "src/msg_handler.h"
#include "src/node_list.h"
#include "src/opc_value_handler.h"
#include "src/opcua_bitvector_handler.h"

namespace gantrel {

// The time point of process start; elapsed time is measured on the monotonic clock.
inline std::chrono::steady_clock::time_point startTime;

// "gantrel_uptime_seconds" and "gantrel_message_count", owned by the process-wide registry.
inline prom::Gauge* uptimeGauge = nullptr;
inline prom::Counter* messageCounter = nullptr;

// Seconds since startTime as a 64-bit float.
double uptimeSeconds();

// Creates and registers the built-in metrics (process initialisation). A refusal is fatal.
void createBuiltinMetrics();

// The handler of one node list entry, made by value: the HandlerMap keeps each kind in a store
// of its own, without an allocation per handler.
using EntryHandler = std::variant<OpcValueHandler, OpcuaBitVectorHandler>;

// One node list entry as the HandlerMap keeps it: its MetricName as written (for log lines) and
// its handler, both owned by the map.
struct handlerMapRecord {
  const char* metricName;
  MsgHandler* handler;
};

// Node id text as written in the node list → the records of the entries naming it, in node
// list order. Built once at start-up, read-only afterwards. The records lie in one array,
// grouped by node, the nodes in the order of their first entries; each node's text and each
// entry's metric name is kept once, in one block of texts, which the index of nodes by text
// refers to. Moving the map keeps its records and its index valid.
class HandlerMap {
 public:
  HandlerMap() = default;
  // entries and their handlers (handlers[i] belongs to entries[i]), in node list order.
  HandlerMap(const std::vector<NodeConfig>& entries, std::vector<EntryHandler> handlers);
  // The records point into the map's own storage, which a move hands over and a copy would not.
  HandlerMap(HandlerMap&&) = default;
  HandlerMap& operator=(HandlerMap&&) = default;
  HandlerMap(const HandlerMap&) = delete;
  HandlerMap& operator=(const HandlerMap&) = delete;

  // The number of nodes (distinct texts).
  size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  // Node i's text and records, i < size().
  std::string_view node(size_t i) const {
    return std::string_view(texts_.data() + nodeTexts_[i], nodeTexts_[i + 1] - nodeTexts_[i] - 1);
  }
  std::span<const handlerMapRecord> records(size_t i) const {
    return std::span(records_).subspan(starts_[i], starts_[i + 1] - starts_[i]);
  }
  // The number of the node written as `key`, if there is one.
  std::optional<size_t> index(std::string_view key) const;
  // The records of the node written as `key`; empty for an unknown key.
  std::span<const handlerMapRecord> find(std::string_view key) const;

 private:
  // The node texts in node order, then the metric names, each followed by a NUL.
  std::vector<char> texts_;
  std::vector<uint32_t> nodeTexts_;  // node i's text: [nodeTexts_[i], nodeTexts_[i + 1] - 1)
  // The handlers, by kind; reserved in full before the first record points at one.
  std::vector<OpcValueHandler> values_;
  std::vector<OpcuaBitVectorHandler> bits_;
  std::vector<handlerMapRecord> records_;
  std::vector<uint32_t> starts_;  // node i's records: [starts_[i], starts_[i + 1])
  std::unordered_map<std::string_view, uint32_t> index_;  // node text in texts_ → node number
};

// Makes and registers the gauge of one node list entry and returns its handler. A gauge the
// registry refuses and an extractBit that is not an integer end the process.
EntryHandler createHandler(const NodeConfig& config);

// One gauge and handler per entry, logged as created, gathered by node id text; the gauges have
// no sample until their node's first value. An entry whose node id text parses but is not
// canonical is logged as one that never updates.
HandlerMap createMetrics(std::vector<NodeConfig> nodes);

// Runs the handlers listed under `key` (a canonical node id text) on the value, in node list
// order; an error is logged and the next handler still runs. An unknown key does nothing.
void handleMessage(std::string_view key, const opcua::Variant& value, const HandlerMap& map);

// Withdraws the samples of every gauge of the node: a value the server does not vouch for (status
// in `status`, logged with -debug) or no value at all. The gauges show nothing until the next
// value that handleRecords converts.
void withdrawRecords(const HandlerMap& map, size_t node, uint32_t status);

// What handleMessage does once it has found the node of the key: runs the node's handlers on the
// value, in order. For callers that look the node up once rather than per message.
void handleRecords(const HandlerMap& map, size_t node, const opcua::Variant& value);

}  // namespace gantrel
