// Every metric gantrel defines: the built-in metrics, the node gauges with one value handler per
// node list entry, and the dispatch of data-change messages to the handlers of their node.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// Creates and registers the built-in metrics (process initialisation): "gantrel_uptime_seconds",
// "gantrel_message_count", "gantrel_build_info" (1, labelled with the version) and
// "gantrel_gauges_without_sample" (the node gauges of every createMetrics() that show no sample,
// counted at each scrape). A refusal is fatal.
void createBuiltinMetrics();

// The handler of one node list entry, made by value: the HandlerMap keeps each kind in a vector
// of its own, without an allocation per handler.
using EntryHandler = std::variant<OpcValueHandler, OpcuaBitVectorHandler>;

// One node list entry as the HandlerMap keeps it: its MetricName as written (for log lines) and
// its handler, both owned by the map.
struct handlerMapRecord {
  const char* metricName;
  MsgHandler* handler;
};

// Node id text as written in the node list → the records of the entries naming it, in node
// list order. Built once at start-up, read-only afterwards. The nodes are numbered in the order
// of their first entries; the records lie in one vector, grouped by node; each node text and
// metric name is stored once. Moving the map keeps its records valid.
class HandlerMap {
 public:
  HandlerMap() = default;
  // entries and their handlers (handlers[i] belongs to entries[i]), in node list order.
  HandlerMap(const std::vector<NodeConfig>& entries, std::vector<EntryHandler> handlers);
  // The records point into the map's own vectors, which a move hands over and a copy would not.
  HandlerMap(HandlerMap&&) = default;
  HandlerMap& operator=(HandlerMap&&) = default;
  HandlerMap(const HandlerMap&) = delete;
  HandlerMap& operator=(const HandlerMap&) = delete;

  // The number of nodes (distinct texts).
  size_t size() const { return nodes_.size(); }
  // Node i's text and records, i < size().
  std::string_view node(size_t i) const { return nodes_[i].text; }
  std::span<const handlerMapRecord> records(size_t i) const {
    size_t end = i + 1 < nodes_.size() ? nodes_[i + 1].first : records_.size();
    return std::span(records_).subspan(nodes_[i].first, end - nodes_[i].first);
  }
  // The number of the node written as `key`, if there is one.
  std::optional<size_t> index(std::string_view key) const;
  // The records of the node written as `key`; empty for an unknown key.
  std::span<const handlerMapRecord> find(std::string_view key) const;

 private:
  struct Node {
    std::string_view text;
    uint32_t first;  // its first record
  };
  // The node texts and the metric names, each followed by a NUL. Like the handlers, reserved in
  // full before the first view or record points in; a vector, whose move keeps its storage.
  std::vector<char> texts_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> byText_;  // the node numbers in byte order of their texts
  std::vector<OpcValueHandler> values_;
  std::vector<OpcuaBitVectorHandler> bits_;
  std::vector<handlerMapRecord> records_;  // node by node
};

// The handler of one node list entry, setting its gauge.
// REQUIRES: config.ExtractBit is null or an integer.
EntryHandler createHandler(const NodeConfig& config, prom::Gauge* gauge);

// The node gauges and their handlers, logged as created, gathered by node id text. The whole
// list is checked before anything is registered: each entry has a nodeName that parses as a node
// id, a metricName that makes a valid metric name no other metric has, valid label names and an
// extractBit that is absent or an integer. Entries that share a metric name are the samples of
// one family, in node list order: each of them has labels, with the same label names and other
// values, and the help texts they give agree (the family's help text is the one given, else "From
// OPC UA"). Anything else ends the process with a line that names the entry (its number and line)
// and the key: the first such fault in node list order. The gauges have no sample until their
// node's first value. An entry whose node id text is not canonical is logged as one that never
// updates.
// REQUIRES: createBuiltinMetrics() has run.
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
