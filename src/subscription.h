// The subscription task: subscribes to every node of the HandlerMap and hands each data change
// to its handlers, keeping the uptime gauge, the message counter and the event summary current.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/opcua/client.h"
#include "lib/opcua/subscription.h"
#include "src/metrics.h"
#include "src/summary.h"

namespace gantrel {

// Subscribes and then receives until ctx is stopped, then runs cleanup. A failed set-up, too
// many read time-outs and the loss of the subscriptions (their publish cycle has ended: the
// connection or the session is gone, the server has gone silent or ended one) end the process. A
// negative bufferSize counts as 0.
void setupMonitor(std::stop_token ctx, opcua::Client& client, const HandlerMap& handlerMap,
                  int64_t bufferSize);

// The receive loop's handling of the data changes, with what it needs of each monitored item
// worked out once rather than per change: the item's canonical node id text, which is its channel
// in the event summary, and the node of the HandlerMap written so, whose records it runs.
class ChangeDispatch {
 public:
  // handles: the client handles of the monitored items, one for each node of handlerMap in order,
  // as setupMonitor subscribes them. The map and eventSummaryCounter must outlive the dispatch.
  ChangeDispatch(opcua::ItemHandles handles, const HandlerMap& handlerMap);

  // Handles the changes of one entry in order. An unknown client handle logs an "[error ]" line
  // and a change without a value (or with a Null) a "nil value" line and withdraws the gauges of
  // its item; any other change is logged with -debug and, when its status is Bad or one of the
  // Uncertain "last usable value" codes, withdraws them, else is handed to the records of its
  // item. Then the changes with a value are added to messageCounter and counted in
  // eventSummaryCounter.
  void handle(const opcua::DataChanges& changes, uint32_t subscriptionId);

 private:
  // Channel c's text: node c of the map, or the canonical text extras_[c - map's size].
  std::string_view channelName(size_t c) const;

  const HandlerMap& map_;
  opcua::ItemHandles handles_;
  // The canonical texts that no node of the map is written as. Made with channel_; the summary
  // reads them until channels_, declared after them, is destroyed.
  std::vector<std::string> extras_;
  // Item i's channel: the node of the map whose text is the item's canonical text when there is
  // one (as there is when the node list wrote it canonically), else one of extras_. Items with
  // the same canonical text share their channel.
  std::vector<uint32_t> channel_;
  EventSummaryCounter::Channels channels_;
  std::vector<uint32_t> counted_;  // the channels of one entry's changes that carried a value
};

// Withdraws the value of every node once the server has been quiet (no answer to a Publish
// request) for the monitor's quietLimit(), so that a frozen server's values are not served as
// current while the silence limit runs; each comes back with its node's next value. Logs one line
// for each quiet spell. For the receive loop's thread, which alone writes the gauges.
class QuietWatch {
 public:
  // The monitor and the map must outlive the watch.
  QuietWatch(const opcua::SubscriptionMonitor& sub, const HandlerMap& handlerMap);
  // Withdraws when the quiet spell has just passed the limit; returns when to look again
  // (time_point::max() while the values are withdrawn).
  std::chrono::steady_clock::time_point check();

 private:
  const opcua::SubscriptionMonitor& sub_;
  const HandlerMap& map_;
  bool withdrawn_ = false;
  std::chrono::steady_clock::time_point quietSince_;  // the last answer before the withdrawal
};

// Stops delivery, logs the delivery statistics of each subscription and deletes the
// subscriptions on the server.
void cleanup(opcua::SubscriptionMonitor& sub);

// The lines before the fatal line of a failed set-up: one for each of the first ten nodes the
// server refused (node id, metric names, status), how many more there were, and how far it got
// when the server refused items or a further subscription. items: the number of nodes subscribed.
std::vector<std::string> refusalLines(const opcua::SubscribeReport& report,
                                      const HandlerMap& handlerMap, size_t items);

// A source timestamp as "YYYY-MM-DDThh:mm:ssZ" (UTC, whole seconds); a data value without
// one gives "0001-01-01T00:00:00Z".
std::string timestampText(const opcua::DataValue& value);

}  // namespace gantrel
