// Every metric gantrel defines: the two built-in metrics, one gauge and one value handler per
// node list entry, and the dispatch of data-change messages to the handlers of their node.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/opcua/types.h"
#include "lib/prom/metrics.h"
#include "src/msg_handler.h"
#include "src/node_list.h"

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

struct handlerMapRecord {
  NodeConfig config;
  std::shared_ptr<MsgHandler> handler;
};

// Node id text as written in the node list → the records of the entries naming it, in node
// list order. Built once at start-up, read-only afterwards. The records lie in one array,
// grouped by node, the nodes in the order of their first entries; a node's text is its first
// record's NodeName, found through an open-addressed table of node numbers.
class HandlerMap {
 public:
  HandlerMap() = default;
  // records: in node list order.
  explicit HandlerMap(std::vector<handlerMapRecord> records);

  // The number of nodes (distinct texts).
  size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  // Node i's text and records, i < size().
  const std::string& node(size_t i) const { return records_[starts_[i]].config.NodeName; }
  std::span<const handlerMapRecord> records(size_t i) const {
    return std::span(records_).subspan(starts_[i], starts_[i + 1] - starts_[i]);
  }
  // The records of the node written as `key`; empty for an unknown key.
  std::span<const handlerMapRecord> find(std::string_view key) const;

 private:
  // The slot where `key` is or would go.
  size_t slot(std::string_view key) const;

  std::vector<handlerMapRecord> records_;
  std::vector<uint32_t> starts_;  // node i's records: [starts_[i], starts_[i + 1])
  std::vector<uint32_t> slots_;   // node number + 1, 0 when free; a power of two in size
};

// Makes, registers and wraps the gauge of one node list entry. A gauge the registry refuses and
// an extractBit that is not an integer end the process.
std::shared_ptr<MsgHandler> createHandler(const NodeConfig& config);

// One gauge and handler per entry, logged as created, gathered by node id text. The entries are
// moved into the map: pass the node list with std::move when it is not needed afterwards. Ends
// by giving the memory that start-up freed back to the system (releaseFreedMemory).
HandlerMap createMetrics(std::vector<NodeConfig> nodes);

// Gives the free pages the allocator holds back to the system: start-up builds and drops large
// structures (the parsed node list, the monitored-item requests and responses) that would
// otherwise stay resident for the life of the process.
void releaseFreedMemory();

// Runs the handlers listed under `key` (a canonical node id text) on the value, in node list
// order; an error is logged and the next handler still runs. An unknown key does nothing.
void handleMessage(std::string_view key, const opcua::Variant& value, const HandlerMap& map);

// What handleMessage does once it has found the records of `key`: runs their handlers on the
// value, in order. For callers that look the records up once per node rather than per message.
void handleRecords(std::string_view key, std::span<const handlerMapRecord> records,
                   const opcua::Variant& value);

}  // namespace gantrel
