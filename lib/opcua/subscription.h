// The subscription services over the client's session: one subscription, its monitored items,
// the publish cycle and the subscription monitor that hands on the data changes.
//
// Threads: subscribe() starts two, the monitor task and the publish task; both watch the run
// context handed to subscribe() and end when the monitor is destroyed. The publish task hands
// the items of each Publish response to the monitor task in order; the monitor task hands the
// data changes of each response to the sink as one entry, and the sink must not wait (a full
// queue refuses the entry). delivered() and dropped() may be read from any thread at any time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/opcua/client.h"

namespace opcua {

// The data changes of one Publish response for the monitor's subscription, in order: the
// DataChangeNotifications of the decoded response, shared with it rather than copied. A
// notification's client handle leads to its monitored item through itemIndex().
struct DataChanges {
  std::vector<std::shared_ptr<const DataChangeNotification>> notifications;
  size_t count = 0;  // the MonitoredItemNotifications of all of them
};

// The subscription as the server revised it.
struct SubscriptionInfo {
  uint32_t id = 0;
  uint32_t revisedPublishingIntervalMs = 0;  // whole milliseconds, fraction cut off
  uint32_t revisedLifetimeCount = 0;
  uint32_t revisedMaxKeepAliveCount = 0;
};

// CreateSubscription with the given publishing interval and the client's defaults. The id must
// be non-zero and new to the client (else Bad_SubscriptionIdInvalid); the client then knows it.
base::Result<SubscriptionInfo> createSubscription(Client& client, base::Duration interval);

// The keep-alive count to ask for: a keep-alive at most every 5 s and within a quarter of the
// session time-out, so that a quiet subscription still sends a request often enough to keep
// the session, the connection and anything idle-timing on the way alive. At least 1.
uint32_t keepAliveCount(base::Duration interval, base::Duration sessionTimeout);

// One item to monitor: its client handle and node id.
struct MonitorItem {
  uint32_t clientHandle = 0;
  NodeId nodeId;
};

// The client handles of monitored items given out in a row, as SubscriptionMonitor::subscribe()
// does: item i has the handle first + i.
struct ItemHandles {
  uint32_t first = 0;
  size_t count = 0;
  size_t size() const { return count; }
};

// The position of the item with this client handle; none for any other handle.
inline std::optional<size_t> itemIndex(ItemHandles items, uint32_t clientHandle) {
  size_t i = clientHandle - items.first;  // wraps for a handle below the first
  if (i < items.count) return i;
  return std::nullopt;
}

// One CreateMonitoredItems call for the Value attribute of every item, reporting, timestamps
// Both. Fails unless there is a Good result for every item.
base::Result<void> createMonitoredItems(Client& client, uint32_t subscriptionId,
                                        std::span<const MonitorItem> items);

// The most items a CreateMonitoredItems call may carry even when the server states no limit, so
// that no single request or response grows with the node list.
inline constexpr uint32_t kMaxMonitoredItemsPerCall = 2000;

// The server's MaxMonitoredItemsPerCall (Read of i=11714); 0 when it states none or cannot be
// read.
uint32_t maxMonitoredItemsPerCall(Client& client);

// Creates the items in order in calls of at most maxPerCall items (0: no stated limit), and
// never more than kMaxMonitoredItemsPerCall. A call the server refuses as too many operations
// or too large is split in halves, down to single items. The first failure ends it.
base::Result<void> createMonitoredItemsInCalls(Client& client, uint32_t subscriptionId,
                                               std::span<const MonitorItem> items,
                                               uint32_t maxPerCall);

// Forgets the subscription, then DeleteSubscriptions for it.
base::Result<void> deleteSubscription(Client& client, uint32_t subscriptionId);

// How long one Publish may take: keep-alive count times publishing interval, at least the
// request time-out, at most 4294967295 ms.
base::Duration publishTimeout(const SubscriptionInfo& sub, base::Duration requestTimeout);

// What the publish task hands to the monitor task: a notification of a subscription, or an
// error.
struct PublishItem {
  uint32_t subscriptionId = 0;
  std::optional<base::Error> error;
  ExtensionObject notification;
};

// The items one successful Publish response yields, in order: nothing for an unknown
// subscription; only an error when an acknowledgement result is not Good; else one item per
// notification, an unknown or missing one as an error.
std::vector<PublishItem> dispatchPublishResponse(Client& client, const PublishResponse& resp);

class SubscriptionMonitor {
 public:
  // Pushes the data changes of one response without waiting; false when they could not be
  // taken.
  using Sink = std::function<bool(DataChanges&&)>;

  SubscriptionMonitor(Client& client, Sink sink);
  ~SubscriptionMonitor();
  SubscriptionMonitor(const SubscriptionMonitor&) = delete;
  SubscriptionMonitor& operator=(const SubscriptionMonitor&) = delete;

  // Creates the subscription, parses every node id text in order (the first that fails ends
  // the step with its parse error), creates the monitored items (not for an empty list) with
  // handles 101, 102, ... recorded first, in calls within the server's limit, then starts the
  // monitor task and the publish task.
  base::Result<void> subscribe(std::stop_token ctx, base::Duration interval,
                               const std::vector<std::string>& nodeIds);

  uint32_t subscriptionId() const { return sub_.id; }
  const SubscriptionInfo& subscription() const { return sub_; }
  // Data changes handed to the sink, and those it refused.
  uint64_t delivered() const { return delivered_.load(); }
  uint64_t dropped() const { return dropped_.load(); }

  // Fires when the publish cycle has ended for good (a failure other than the tolerated ones:
  // the connection is closed or reset, the session is gone...); not on a stop request. No data
  // change arrives after that. endCause() then says why.
  std::stop_token ended() const { return ended_.get_token(); }
  base::Error endCause() const;
  // The client handles of the monitored items, in node list order, as subscribe() gave them out;
  // fixed from then on.
  ItemHandles items() const { return items_; }
  // What a notification with an unknown client handle stands for.
  static base::Error unknownHandle(uint32_t clientHandle);

  // Closes the monitor's subscription: the monitor task ends.
  void close();
  // Cancels the subscription on the client and the server (DeleteSubscriptions).
  base::Result<void> cancel();

  // The monitor's handling of the items of one Publish response (what the monitor task runs
  // for each response): their data changes of this subscription go to the sink as one entry.
  void handle(std::span<const PublishItem> items);

 private:
  void runPublish(std::stop_token stop);
  void runMonitor(std::stop_token stop);
  bool handOver(std::vector<PublishItem> items, std::stop_token stop);
  void end(base::Error cause);

  Client& client_;
  Sink sink_;
  SubscriptionInfo sub_;
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> dropped_{0};

  // Written by subscribe() before the tasks start, read-only afterwards.
  ItemHandles items_;
  std::atomic<uint32_t> nextHandle_{100};

  // The hand-over from the publish task to the monitor task, one entry per response.
  std::mutex queueMutex_;
  std::condition_variable_any queueCv_;
  std::deque<std::vector<PublishItem>> queue_;
  bool closed_ = false;

  std::stop_source ended_;
  mutable std::mutex endMutex_;
  base::Error endCause_;  // guarded by endMutex_

  std::stop_token ctx_;
  std::jthread monitorTask_;
  std::jthread publishTask_;
};

}  // namespace opcua
